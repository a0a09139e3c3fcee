// The admin socket and its connections: opening it (and the stale-socket check),
// accepting, framing by the line, the bounded reply queue and idle connections. What
// a request line asks is answered by operator/admin_commands.cpp.
#include "operator/admin.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include <nlohmann/json.hpp>

#include "operator/admin_commands.h"
#include "server/accept.h"
#include "server/config.h"
#include "server/console.h"
#include "server/framing.h"
#include "server/output_queue.h"
#include "server/poller.h"
#include "server/slots.h"
#include "server/snapshot.h"

namespace {

struct AdminConnection {
    int fd = -1;                  // the connection; -1 when the entry is free
    char input[ADMIN_LINE];       // unterminated request tail
    uint32_t inputLength = 0;     // bytes held in input
    OutputQueue output;           // replies the socket has not taken yet
    bool closeWhenSent = false;   // close once the replies are out (refused line, or peer done)
    uint64_t pendingSinceMs = 0;  // when unsent replies began to wait; 0 when none wait
    uint64_t lastRequestMs = 0;   // when the last whole request line came (or the accept)
    uint32_t watchedEvents = 0;   // what the loop's poller holds for it
};

constexpr int IDLE_CHECK_SECONDS = 5;             // how often idle connections are looked for

int adminListen = -1;
int idleTimer = -1;     // wakes the loop every few seconds, so idle connections go
std::string adminPath;  // the socket file we made, removed again at shutdown
AdminConnection admins[MAX_ADMINS];
int answering = -1;  // the entry whose request line is being answered


// ---- socket ------------------------------------------------------------------

bool fillAddress(const std::string& path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// A socket file left by a server that did not stop in order is removed; a live one,
// or a file that is not a socket, is left alone and the start fails.
std::string clearStaleSocket(const std::string& path, const sockaddr_un& address) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return {};
    if (!S_ISSOCK(info.st_mode)) return "admin socket " + path + ": something that is not a socket is in the way";
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return "admin socket " + path + ": socket failed";
    bool live = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    if (live) return "admin socket " + path + " is in use -- is another server already running?";
    unlink(path.c_str());
    return {};
}

std::string systemFailure(const std::string& path, const char* step) {
    return "admin socket " + path + ": " + step + " failed (error " + std::to_string(errno) + ")";
}

void listenerReady(int, uint32_t, intptr_t);
void connectionReady(int, uint32_t ready, intptr_t index);
void timerReady(int, uint32_t, intptr_t);

}  // namespace

std::string openAdmin() {
    const std::string& path = config.adminSocket;
    if (path.empty()) return {};
    sockaddr_un address;
    if (!fillAddress(path, address))
        return "admin socket " + path + ": the path is longer than " + std::to_string(sizeof address.sun_path - 1) +
               " bytes";
    if (std::string failure = clearStaleSocket(path, address); !failure.empty()) return failure;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return systemFailure(path, "socket");
    // Made with its final mode, so that no one outside the group can connect in the
    // moment between bind and chmod.
    mode_t previous = umask(0777 & ~ADMIN_SOCKET_MODE);
    int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    umask(previous);
    std::string failure;
    if (bound != 0) {
        failure = systemFailure(path, "bind");
    } else if (chmod(path.c_str(), ADMIN_SOCKET_MODE) != 0 || chown(path.c_str(), uid_t(-1), getegid()) != 0) {
        failure = systemFailure(path, "chmod");
    } else if (listen(fd, MAX_ADMINS) != 0) {
        failure = systemFailure(path, "listen");
    } else if ((idleTimer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) < 0) {
        failure = systemFailure(path, "timerfd");
    }
    if (!failure.empty()) {
        if (bound == 0) unlink(path.c_str());
        close(fd);
        return failure;
    }
    adminListen = fd;
    adminPath = path;
    watchDescriptor(adminListen, IO_READ, listenerReady, 0);
    // A wake-up every few seconds costs nothing and needs no hook in the loop's timers.
    itimerspec every{{IDLE_CHECK_SECONDS, 0}, {IDLE_CHECK_SECONDS, 0}};
    timerfd_settime(idleTimer, 0, &every, nullptr);
    watchDescriptor(idleTimer, IO_READ, timerReady, 0);
    logLine("admin socket %s (mode %04o)", path.c_str(), ADMIN_SOCKET_MODE);
    return {};
}

// ---- connections -----------------------------------------------------------------

namespace {

void closeConnection(int index) {
    AdminConnection& admin = admins[index];
    if (admin.fd < 0) return;
    unwatchDescriptor(admin.fd);  // before the number can be reused
    close(admin.fd);
    admin.fd = -1;
    admin.inputLength = 0;
    releaseQueue(admin.output);  // an idle table holds no reply memory
    admin.closeWhenSent = false;
    admin.pendingSinceMs = 0;
    admin.lastRequestMs = 0;
    admin.watchedEvents = 0;
}

void dropUnreading(int index) {
    logLine("admin: dropped a connection that does not read its replies");
    closeConnection(index);
}

void updateWatch(int index) {
    AdminConnection& admin = admins[index];
    uint32_t wanted = admin.closeWhenSent ? 0u : uint32_t(IO_READ);
    if (queuedBytes(admin.output) > 0) wanted |= IO_WRITE;
    if (wanted == admin.watchedEvents) return;
    changeWatch(admin.fd, wanted);
    admin.watchedEvents = wanted;
}

// Writes what the socket takes now and keeps the rest for a later turn.
void flushConnection(int index) {
    AdminConnection& admin = admins[index];
    QueueResult result = flushQueue(admin.output, admin.fd, monotonicMs());
    if (result == QUEUE_BROKEN) {
        closeConnection(index);
        return;
    }
    if (result == QUEUE_DONE) {
        admin.pendingSinceMs = 0;
        if (admin.closeWhenSent) {
            closeConnection(index);
            return;
        }
    }
    updateWatch(index);
}

// False when the connection had to be dropped: a client that leaves this much
// unread has stopped reading, and the loop never waits for it.
bool queueReply(int index, const json& reply) {
    AdminConnection& admin = admins[index];
    std::string text = serialize(reply);
    text.push_back('\n');
    uint64_t now = monotonicMs();
    QueueResult result = writeOrQueue(admin.output, admin.fd, text.data(), text.size(), ADMIN_QUEUE_LIMIT, 0, now);
    if (result == QUEUE_OVER_LIMIT) {
        dropUnreading(index);
        return false;
    }
    if (result == QUEUE_BROKEN) {
        closeConnection(index);
        return false;
    }
    // The stall rule counts from when replies began to wait, not from their last
    // progress: a client that reads a byte now and then still gives its entry up.
    if (result == QUEUE_WAITING && admin.pendingSinceMs == 0) admin.pendingSinceMs = now;
    flushConnection(index);
    return admins[index].fd >= 0;
}

void dropStalled() {
    uint64_t now = monotonicMs();
    for (int i = 0; i < MAX_ADMINS; ++i) {
        const AdminConnection& admin = admins[i];
        if (admin.fd >= 0 && admin.pendingSinceMs != 0 && now - admin.pendingSinceMs > ADMIN_STALL_MS) {
            dropUnreading(i);
        }
    }
}

// Closes the connections that have sent no request for ADMIN_IDLE_MS; one with
// replies still waiting is left to the stall rule.
void dropIdle() {
    uint64_t now = monotonicMs();
    for (int i = 0; i < MAX_ADMINS; ++i) {
        const AdminConnection& admin = admins[i];
        if (admin.fd < 0 || queuedBytes(admin.output) > 0 || !adminIdle(admin.lastRequestMs, now)) continue;
        std::string text = serialize(errorReply("closed after " + std::to_string(ADMIN_IDLE_MS / 1000) +
                                                " s without a request")) +
                           "\n";
        send(admin.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        closeConnection(i);
    }
}

// An operator's client is told why, rather than finding the socket silent.
void refuseShortOfDescriptors(int fd) {
    refuseNewcomer(fd, serialize(errorReply("the server is out of descriptors -- try again in a moment")) + "\n");
}

void acceptAdmin() {
    int fd = accept4(adminListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) acceptShortOfDescriptors(adminListen, refuseShortOfDescriptors);
        return;
    }
    // The table is small, so a client that stopped reading, or one that says nothing,
    // must not keep its entry from an operator who needs it.
    dropStalled();
    dropIdle();
    for (int i = 0; i < MAX_ADMINS; ++i) {
        AdminConnection& admin = admins[i];
        if (admin.fd >= 0) continue;
        if (!watchDescriptor(fd, IO_READ, connectionReady, i)) break;  // the loop's table is full
        admin.fd = fd;
        admin.lastRequestMs = monotonicMs();
        admin.watchedEvents = IO_READ;
        return;
    }
    refuseNewcomer(fd, serialize(errorReply("too many admin connections (" + std::to_string(MAX_ADMINS) +
                                            ") -- try again when one has closed")) +
                       "\n");
}

// One whole request: false when answering it dropped the connection.
bool adminLine(std::string_view line, intptr_t index) {
    AdminConnection& admin = admins[index];
    admin.lastRequestMs = monotonicMs();
    answering = int(index);
    json reply = adminReply(line);
    answering = -1;
    reapFailedSlots();  // members a kick or close could not reach
    return reply.is_null() || queueReply(int(index), reply);
}

// The limit is the line's (splitLines): a request is refused as too long only when
// its own line passes ADMIN_LINE.
void readAdmin(int index) {
    AdminConnection& admin = admins[index];
    char chunk[ADMIN_LINE];
    ssize_t n = recv(admin.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && wouldBlock(errno)) return;
    if (n < 0 || (n == 0 && queuedBytes(admin.output) == 0)) {
        closeConnection(index);
        return;
    }
    if (n == 0) {  // the client has said all it will; its replies still go out
        admin.closeWhenSent = true;
        updateWatch(index);
        return;
    }
    if (admin.closeWhenSent) return;
    if (splitLines(chunk, size_t(n), admin.input, admin.inputLength, ADMIN_LINE, adminLine, index) == SPLIT_TOO_LONG) {
        admin.closeWhenSent = true;
        queueReply(index, errorReply("a line longer than " + std::to_string(ADMIN_LINE) + " bytes -- closing"));
    }
}

void connectionReady(int, uint32_t ready, intptr_t index) {
    if (admins[index].fd >= 0 && (ready & (IO_WRITE | IO_ERROR | IO_HANGUP))) flushConnection(int(index));
    if (admins[index].fd >= 0 && (ready & (IO_READ | IO_ERROR | IO_HANGUP))) readAdmin(int(index));
}

void listenerReady(int, uint32_t, intptr_t) { acceptAdmin(); }  // one a turn, like the lobby's accept

void timerReady(int, uint32_t, intptr_t) {
    uint64_t expirations = 0;
    ssize_t drained = read(idleTimer, &expirations, sizeof expirations);  // the count is not needed
    (void)drained;
    dropIdle();
}

}  // namespace

void closeAdmin() {
    for (int i = 0; i < MAX_ADMINS; ++i) closeConnection(i);
    if (adminListen >= 0) unwatchDescriptor(adminListen);
    if (adminListen >= 0) forgetListener(adminListen);
    if (idleTimer >= 0) unwatchDescriptor(idleTimer);
    if (adminListen >= 0) close(adminListen);
    if (idleTimer >= 0) close(idleTimer);
    if (!adminPath.empty()) unlink(adminPath.c_str());
    adminListen = idleTimer = -1;
    adminPath.clear();
}

int answeringAdmin() { return answering; }

int adminDescriptor(int index) { return index >= 0 && index < MAX_ADMINS ? admins[index].fd : -1; }

bool replyToAdmin(int index, int fd, const json& reply) {
    if (index < 0 || index >= MAX_ADMINS || fd < 0 || admins[index].fd != fd) return false;
    return queueReply(index, reply);
}

bool adminIdle(uint64_t lastRequestMs, uint64_t nowMs) {
    return nowMs >= lastRequestMs && nowMs - lastRequestMs >= ADMIN_IDLE_MS;
}

// ---- the snapshot ------------------------------------------------------------------

namespace {

constexpr size_t MAX_SOCKET_PATH = sizeof(sockaddr_un::sun_path) - 1;

struct AdminRecords {
    int listen = -1;
    std::string path;
    AdminConnection connections[MAX_ADMINS];
};

template <class IO>
void visitAdmin(IO& io, int& listen, std::string& path, AdminConnection* connections) {
    io.descriptor(listen);
    io.text(path, MAX_SOCKET_PATH);
    for (int i = 0; i < MAX_ADMINS; ++i) {
        AdminConnection& admin = connections[i];
        io.descriptor(admin.fd);
        if (admin.fd < 0) continue;
        io.block(admin.input, admin.inputLength, ADMIN_LINE);
        io.queue(admin.output, ADMIN_QUEUE_LIMIT);
        io(admin.closeWhenSent);
        io(admin.pendingSinceMs);
        io(admin.lastRequestMs);
    }
    if constexpr (IO::reading) {
        if (listen < 0 && !path.empty()) io.fail("an admin socket's path without its socket");
    }
}

std::unique_ptr<AdminRecords> stagedAdmin;

}  // namespace

void saveAdmin(SnapshotWriter& io) { visitAdmin(io, adminListen, adminPath, admins); }

void stageAdmin(SnapshotReader& io) {
    stagedAdmin = std::make_unique<AdminRecords>();
    visitAdmin(io, stagedAdmin->listen, stagedAdmin->path, stagedAdmin->connections);
}

void commitAdmin() {
    // What this process watched before is replaced (a new process watches nothing yet).
    if (adminListen >= 0) unwatchDescriptor(adminListen);
    if (idleTimer >= 0) unwatchDescriptor(idleTimer);
    for (const AdminConnection& admin : admins)
        if (admin.fd >= 0) unwatchDescriptor(admin.fd);
    AdminRecords& r = *stagedAdmin;
    adminListen = r.listen;
    adminPath = std::move(r.path);
    for (int i = 0; i < MAX_ADMINS; ++i) {
        admins[i] = std::move(r.connections[i]);
        admins[i].watchedEvents = 0;
    }
    stagedAdmin.reset();
    if (adminListen < 0) {
        if (idleTimer >= 0) close(idleTimer);
        idleTimer = -1;
        return;
    }
    watchDescriptor(adminListen, IO_READ, listenerReady, 0);
    if (idleTimer < 0) idleTimer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (idleTimer >= 0) {
        itimerspec every{{IDLE_CHECK_SECONDS, 0}, {IDLE_CHECK_SECONDS, 0}};
        timerfd_settime(idleTimer, 0, &every, nullptr);
        watchDescriptor(idleTimer, IO_READ, timerReady, 0);
    }
    // Each connection at its index, so a reply the handover owes finds it there.
    for (int i = 0; i < MAX_ADMINS; ++i) {
        AdminConnection& admin = admins[i];
        if (admin.fd < 0) continue;
        if (!watchDescriptor(admin.fd, IO_READ, connectionReady, i)) continue;
        admin.watchedEvents = IO_READ;
        updateWatch(i);
    }
}

void discardAdmin() { stagedAdmin.reset(); }
