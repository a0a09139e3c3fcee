/*
 * Replaces a running server by a freshly started binary, carrying the tables as one checksummed
 * snapshot and the open descriptors over a socket pair. In the old process watchUpgrade, run
 * between turns, forks the child, waits for its greeting and then calls handOver, which sends
 * everything in a single blocking stretch and exits once the child has the tables. In the new
 * process takeOver greets, gathers the snapshot, puts the descriptors back at their former
 * numbers, loads the tables and waits for GO. The old side keeps its progress in one Upgrade
 * record, so a single upgrade runs at a time. Until GO is sent the old process can still drop the
 * child and serve on. Who asked travels inside the snapshot, so that the new process can answer
 * them.
 */
#include "wiring/handover.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "operator/admin.h"
#include "operator/upgrade_ask.h"
#include "rooms/room_table.h"
#include "server/config.h"
#include "server/console.h"
#include "server/poller.h"
#include "server/slots.h"
#include "server/snapshot.h"
#include "uploads/log_store.h"
#include "uploads/store_worker.h"
#include "wiring/service_notify.h"
#include "wiring/snapshot_sections.h"

extern char** environ;

// ---- the messages ------------------------------------------------------------------

namespace {

// Copies the bytes as they lie in memory, so the order on the wire is the host's own; both ends
// run on the same machine.
void put32(std::string& out, uint32_t value) { out.append(reinterpret_cast<const char*>(&value), 4); }

// A read past the end gives 0 instead of failing, so a caller that must tell a missing field from
// a zero checks the message's size first.
uint32_t get32(const std::string& in, size_t at) {
    uint32_t value = 0;
    if (in.size() >= at + 4) memcpy(&value, in.data() + at, 4);
    return value;
}

}  // namespace

// Twenty fixed bytes (type, magic, oldest, newest, pid), then the version text without a NUL: the
// end of the message is the end of the text.
std::string encodeHello(const HandoverHello& hello) {
    std::string out;
    put32(out, HANDOVER_HELLO);
    put32(out, hello.magic);
    put32(out, hello.oldestVersion);
    put32(out, hello.newestVersion);
    put32(out, uint32_t(hello.pid));
    out.append(hello.version.substr(0, HANDOVER_VERSION_TEXT - 1));
    return out;
}

bool decodeHello(const std::string& message, HandoverHello& hello, std::string& why) {
    // 20 is five fields of 4 bytes, so from here on the fixed fields are known to be there and
    // substr(20) cannot throw, even when the version text is empty.
    if (message.size() < 20 || messageType(message) != HANDOVER_HELLO) {
        why = "the new process did not greet as a server does";
        return false;
    }
    hello.magic = get32(message, 4);
    hello.oldestVersion = get32(message, 8);
    hello.newestVersion = get32(message, 12);
    hello.pid = int32_t(get32(message, 16));
    hello.version = message.substr(20, HANDOVER_VERSION_TEXT - 1);
    char text[HANDOVER_VERSION_TEXT];
    // Copying through a C string ends the text at the first NUL byte, so what is printed and what
    // is stored are the same.
    snprintf(text, sizeof text, "%s", hello.version.c_str());
    maskControlBytes(text, strlen(text));  // it is printed on the console
    hello.version = text;
    // The magic is checked after the fields are filled in, so a false return can leave hello
    // changed; callers must not use it then.
    if (hello.magic != HANDOVER_MAGIC) {
        why = "the new process did not greet as a server does";
        return false;
    }
    return true;
}

std::string encodeType(HandoverType type) {
    std::string out;
    put32(out, type);
    return out;
}

std::string encodeRefused(const std::string& why) {
    return encodeType(HANDOVER_REFUSED) + why.substr(0, HANDOVER_WHY_TEXT);
}

// The numbers have to be spelled out because the kernel gives passed descriptors fresh numbers in
// the receiver. A full batch of 250 makes 4 + 4 + 250 * 4 = 1008 bytes, far below the message
// bound.
std::string encodeDescriptorNumbers(const int* numbers, int count) {
    std::string out = encodeType(HANDOVER_DESCRIPTORS);
    put32(out, uint32_t(count));
    out.append(reinterpret_cast<const char*>(numbers), size_t(count) * sizeof(int));
    return out;
}

uint32_t messageType(const std::string& message) { return message.size() >= 4 ? get32(message, 0) : 0; }

std::string helloRefusal(const HandoverHello& hello) {
    // Both ends of the range count: a server writing version 5 accepts a reader of 3 to 5 or of 5
    // to 9, and refuses one of 6 to 9.
    if (hello.oldestVersion <= SNAPSHOT_VERSION && SNAPSHOT_VERSION <= hello.newestVersion) return {};
    return "the new binary reads snapshot versions " + std::to_string(hello.oldestVersion) + " to " +
           std::to_string(hello.newestVersion) + ", this server writes version " + std::to_string(SNAPSHOT_VERSION);
}

std::string handoverCounts(int connections, int rooms, int relayRooms, int uploads) {
    auto counted = [](int n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    return counted(connections, "connection", "connections") + ", " + counted(rooms, "room", "rooms") + ", " +
           counted(relayRooms, "relay room", "relay rooms") + ", " + counted(uploads, "upload", "uploads");
}

std::string serverVersion() {
    // Drops everything up to the first space and any newlines at the end: "server 1.2.0\n" becomes
    // "1.2.0". A text without a space is kept whole.
    std::string text = VERSION_TEXT;
    size_t space = text.find(' ');
    if (space != std::string::npos) text.erase(0, space + 1);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// ---- sending and receiving ---------------------------------------------------------

namespace {

// True when the socket became ready for `events` before the deadline.
bool waitFor(int fd, short events, uint64_t deadlineMs) {
    // The time left is worked out anew on each pass, so interrupting signals cannot stretch the
    // deadline. Ready also covers a hang-up or an error on the socket; the caller's next send or
    // receive then reports it.
    for (;;) {
        uint64_t now = monotonicMs();
        if (now >= deadlineMs) return false;
        pollfd p{fd, events, 0};
        int ready = poll(&p, 1, int(std::min<uint64_t>(deadlineMs - now, INT_MAX)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

}  // namespace

// A SEQPACKET message goes out whole or not at all, so there is no partly sent state to resume.
// The deadline is looked at only when the socket is full: a first try is made even after it has
// passed. With a count of 0, descriptors may be null.
bool sendHandoverMessage(int fd, const std::string& message, const int* descriptors, int count, uint64_t deadlineMs) {
    if (message.size() > HANDOVER_MESSAGE_BYTES || count > HANDOVER_BATCH) return false;
    iovec part{const_cast<char*>(message.data()), message.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * HANDOVER_BATCH)];
    if (count > 0) {
        header.msg_control = control;
        // The length given to the kernel covers the descriptors really sent, not the whole buffer,
        // which has room for a full batch.
        header.msg_controllen = CMSG_SPACE(sizeof(int) * size_t(count));
        cmsghdr* rights = CMSG_FIRSTHDR(&header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int) * size_t(count));
        memcpy(CMSG_DATA(rights), descriptors, sizeof(int) * size_t(count));
    }
    for (;;) {
        // MSG_NOSIGNAL turns a peer that is gone into an error return; without it SIGPIPE could
        // end the server in the middle of an upgrade.
        ssize_t sent = sendmsg(fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == ssize_t(message.size())) return true;
        if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
        if (errno != EINTR && !waitFor(fd, POLLOUT, deadlineMs)) return false;
    }
}

int receiveHandoverMessage(int fd, std::string& message, std::vector<int>* descriptors, uint64_t deadlineMs,
                           std::string& why) {
    // Static buffers keep 64 KiB off the stack, but two calls must never overlap: one thread at a
    // time may receive.
    static char buffer[HANDOVER_MESSAGE_BYTES];
    alignas(cmsghdr) static char control[CMSG_SPACE(sizeof(int) * HANDOVER_BATCH)];
    for (;;) {
        iovec part{buffer, sizeof buffer};
        // Built anew on each pass, because recvmsg overwrites the control length and the flags in
        // it.
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        // Close-on-exec is set as the descriptors arrive, so there is no moment at which a fork
        // and exec elsewhere could inherit them.
        ssize_t got = recvmsg(fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitFor(fd, POLLIN, deadlineMs)) continue;
            // This wording is part of the contract: followChild and handOver compare against it to
            // tell a passed deadline from a broken socket. Change it in all three places together.
            why = "no answer in time";
            return -1;
        }
        if (got < 0) {
            why = "the handover socket failed (error " + std::to_string(errno) + ")";
            return -1;
        }
        // Descriptors are collected before the checks below, since they are open in this process
        // whatever else is wrong with the message. When the call then returns -1, the caller still
        // has to close those in its vector.
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const int* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
            for (size_t i = 0; i < n; ++i) {
                if (descriptors) descriptors->push_back(fds[i]);
                else close(fds[i]);  // nobody asked for them
            }
        }
        if (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
            why = "a handover message longer than its bound";
            return -1;
        }
        if (got == 0) return 0;  // SEQPACKET: the end; an empty message is never sent
        message.assign(buffer, size_t(got));
        return 1;
    }
}

bool placeDescriptors(std::vector<int>& received, const std::vector<int>& wanted, std::string& why) {
    // received[i] is updated at each move, so at any moment it names the copy that is open now,
    // and this closes placed and unplaced ones alike.
    auto closeAll = [&] {
        for (int fd : received)
            if (fd >= 0) close(fd);
        received.clear();
    };
    if (received.size() != wanted.size()) {
        why = std::to_string(received.size()) + " descriptors came, " + std::to_string(wanted.size()) + " were named";
        closeAll();
        return false;
    }
    // Starting at 2 keeps the moved copies clear of the standard streams even when no number is
    // wanted.
    int highest = 2;
    for (int fd : wanted) highest = std::max(highest, fd);
    // First out of the way of every number wanted, so that no move lands on a
    // descriptor still to be moved.
    for (int& fd : received) {
        // Example: received 5 and 6, wanted 6 and 5. Both first move to 7 or above, and then 6 and
        // 5 are free to be filled; a direct move of 5 to 6 would have closed the descriptor still
        // waiting there.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, highest + 1);
        if (moved < 0) {
            why = "no descriptor above " + std::to_string(highest) + " (error " + std::to_string(errno) + ")";
            closeAll();
            return false;
        }
        close(fd);
        fd = moved;
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
        // dup3 silently closes whatever is open at its target, so a number in use must be found
        // first. This also catches a number named twice: the second finds the first one's
        // descriptor in place.
        if (wanted[i] < 0 || fcntl(wanted[i], F_GETFD) >= 0) {
            why = "descriptor " + std::to_string(wanted[i]) + " is taken in the new process";
        } else if (dup3(received[i], wanted[i], O_CLOEXEC) < 0) {
            why = "descriptor " + std::to_string(wanted[i]) + " could not be placed (error " + std::to_string(errno) +
                  ")";
        } else {
            close(received[i]);
            received[i] = wanted[i];
            continue;
        }
        closeAll();
        return false;
    }
    return true;
}

// ---- the section of the handover's own ----------------------------------------------

namespace {

struct HandoverRecord {
    char oldVersion[HANDOVER_VERSION_TEXT] = {};
    int32_t oldPid = 0;
    uint64_t requestedMs = 0;  // monotonic
    int32_t adminIndex = -1;   // the admin entry that asked; -1: a signal
    int adminFd = -1;          // its connection
};

// Reading goes in steps: stageHandover fills staged, and then commitHandover copies it to
// handedOver or discardHandover drops it. A snapshot that fails halfway thus leaves handedOver as
// it was.
HandoverRecord outgoing;       // the old process: written with the snapshot
HandoverRecord* staged = nullptr;
HandoverRecord handedOver;     // the new process: what came

// One function serves both writing and reading, so the order of the fields cannot differ between
// the two. That order is the section's format: a change here changes what another binary must be
// able to read.
template <class IO>
void visitHandover(IO& io, HandoverRecord& record) {
    io.text(record.oldVersion);
    io(record.oldPid);
    io(record.requestedMs);
    io.within(record.adminIndex, int32_t(-1), int32_t(MAX_ADMINS - 1));
    io.descriptor(record.adminFd);
}

void saveHandover(SnapshotWriter& io) { visitHandover(io, outgoing); }
void stageHandover(SnapshotReader& io) {
    // Staging twice without a commit or discard between must not leak the earlier record.
    delete staged;
    staged = new HandoverRecord;
    visitHandover(io, *staged);
}
void commitHandover() {
    if (staged) handedOver = *staged;
    delete staged;
    staged = nullptr;
}
void discardHandover() {
    delete staged;
    staged = nullptr;
}

const SnapshotSection HANDOVER_SECTION = {0x55504752, "handover", saveHandover, stageHandover, commitHandover,
                                          discardHandover};

}  // namespace

const SnapshotSection& handoverSnapshotSection() { return HANDOVER_SECTION; }

// ---- the old process -----------------------------------------------------------------

namespace {

// STARTED from the fork until a valid HELLO, GREETED until the hand-over or a failure. Each way
// out that leaves the server running puts a blank Upgrade in place, which is NONE again.
enum UpgradePhase { UPGRADE_NONE, UPGRADE_STARTED, UPGRADE_GREETED };

struct Upgrade {
    UpgradePhase phase = UPGRADE_NONE;
    pid_t child = -1;
    int socket = -1;           // the old process's end
    std::string path;
    uint64_t requestedMs = 0;
    int32_t adminIndex = -1;
    // Kept beside the index because an admin entry can be reused: index and descriptor together
    // tell whether the connection that asked is still the one there.
    int adminFd = -1;
    HandoverHello hello;
};

Upgrade upgrade;
std::vector<std::string> startArguments;

// Until uploads/ says when its worker is idle without waiting: every job handed over
// is finished and its result handled here, the loop held for as long as that takes.
// Saves and re-reads run on the store's thread; the snapshot waits for a turn where
// none does rather than hold the loop until they end.
bool storeIdleForHandover() { return storeWorkIdle(); }

// The child's end as it went: reaped, never left a zombie. A child that closed its
// end and lives on is killed.
std::string reapChild() {
    if (upgrade.child <= 0) return {};
    int status = 0;
    pid_t done = 0;
    // The end of the socket can be seen slightly before the process can be reaped, so it gets up
    // to 20 * 5 ms = 100 ms to finish. This holds the loop for that time at most before the kill.
    for (int i = 0; i < 20 && (done = waitpid(upgrade.child, &status, WNOHANG)) == 0; ++i) usleep(5000);
    if (done == 0) {
        kill(upgrade.child, SIGKILL);
        while ((done = waitpid(upgrade.child, &status, 0)) < 0 && errno == EINTR) {
        }
        upgrade.child = -1;
        // No reason is given here: the signal that ended the child was this process's own.
        return {};
    }
    upgrade.child = -1;
    if (done < 0) return {};
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
    return {};
}

void killChild() {
    // The guard matters: kill with a pid of -1 would signal every process this one may signal. It
    // also lets failures from before the fork come through here.
    if (upgrade.child > 0) {
        kill(upgrade.child, SIGKILL);
        int status = 0;
        while (waitpid(upgrade.child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    upgrade.child = -1;
}

void closeChannel() {
    if (upgrade.socket < 0) return;
    // Taken off the watch before the close, since the number may be given to another connection
    // right after it.
    unwatchDescriptor(upgrade.socket);
    close(upgrade.socket);
    upgrade.socket = -1;
}

// The upgrade did not happen: the child gone, why on the console and to the admin
// connection that asked, and the server serves on as it did.
void failUpgrade(const std::string& why, bool childEnded) {
    closeChannel();
    std::string text = why;
    // An ended child is reaped for its status, any other is killed. If the exec fails, the child
    // exits with 127, and the text becomes "the new process ended before it answered (it exited
    // with status 127)".
    if (childEnded) {
        std::string end = reapChild();
        if (!end.empty()) text += " (it " + end + ")";
    } else {
        killChild();
    }
    logLine("!! upgrade to %s failed: %s -- this server serves on", upgrade.path.c_str(), text.c_str());
    replyToAdmin(upgrade.adminIndex, upgrade.adminFd, json{{"t", "upgradefailed"}, {"msg", text}});
    // Cleared last, because the log line and the reply above still read the path and the admin
    // entry from it.
    upgrade = Upgrade{};
    upgradeAsk.running = false;
}

// Messages before the snapshot: HELLO, or a refusal, or the child's end.
void followChild() {
    while (upgrade.phase == UPGRADE_STARTED && upgrade.socket >= 0) {
        std::string message, why;
        // A deadline of 0 has always passed, so this takes what is waiting and never holds the
        // loop.
        int got = receiveHandoverMessage(upgrade.socket, message, nullptr, 0, why);
        if (got < 0 && why == "no answer in time") return;  // nothing yet
        if (got < 0) return failUpgrade(why, false);
        if (got == 0) return failUpgrade("the new process ended before it answered", true);
        if (messageType(message) == HANDOVER_REFUSED)
            return failUpgrade("the new process refused: " + message.substr(4), false);
        if (!decodeHello(message, upgrade.hello, why)) return failUpgrade(why, false);
        if (std::string refusal = helloRefusal(upgrade.hello); !refusal.empty()) return failUpgrade(refusal, false);
        // This ends the loop: whatever the child sends after its HELLO is left in the socket for
        // handOver to read.
        upgrade.phase = UPGRADE_GREETED;
    }
}

void channelReady(int, uint32_t, intptr_t) { followChild(); }

void startUpgrade(const std::string& path, int32_t adminIndex, int adminFd, uint64_t askedMs) {
    upgrade = Upgrade{};
    upgrade.path = path;
    upgrade.requestedMs = askedMs;
    upgrade.adminIndex = adminIndex;
    upgrade.adminFd = adminFd;
    // Set before the first check that can fail, so that failUpgrade has the last word and clears
    // it.
    upgradeAsk.running = true;
    if (!executableFile(path)) return failUpgrade(path + " is not a program file this server may run", false);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return failUpgrade("socketpair failed (error " + std::to_string(errno) + ")", false);
    // Everything the child needs is made before fork: after it, only calls that are
    // safe in a copy of a threaded process.
    std::vector<std::string> environment;
    const std::string variable = std::string(HANDOVER_FD_VARIABLE) + "=";
    // This server may itself have been started with the variable set. The old entry is left out,
    // so the child finds a single one, naming its own end.
    for (char** entry = environ; entry && *entry; ++entry)
        if (strncmp(*entry, variable.c_str(), variable.size()) != 0) environment.push_back(*entry);
    environment.push_back(variable + std::to_string(pair[1]));
    // These hold pointers into the strings, so environment and startArguments must not change
    // between here and execve: a growing vector would move its strings and leave the pointers
    // dangling.
    std::vector<char*> envp, argv;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    for (std::string& argument : startArguments) argv.push_back(argument.data());
    if (argv.empty()) argv.push_back(upgrade.path.data());
    argv.push_back(nullptr);
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        // Nothing of the old process's own comes along but the console and this
        // end: every descriptor of the tables comes later, at its own number.
        const int end = pair[1];
        // The pair was made close-on-exec; without clearing that on this end the child would start
        // with no socket.
        fcntl(end, F_SETFD, 0);
        // With the end at 9, this closes 3 to 8 and the next call 10 and up. At 3 there is nothing
        // below to close, and the range would run backwards.
        if (end > 3) close_range(3, unsigned(end - 1), 0);
        close_range(unsigned(end + 1), ~0u, 0);
        execve(upgrade.path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // As long as this process held the child's end too, a child that died would never show as the
    // end of the socket.
    close(pair[1]);
    if (child < 0) {
        close(pair[0]);
        return failUpgrade("fork failed (error " + std::to_string(errno) + ")", false);
    }
    upgrade.child = child;
    upgrade.socket = pair[0];
    upgrade.phase = UPGRADE_STARTED;
    fcntl(upgrade.socket, F_SETFL, fcntl(upgrade.socket, F_GETFL) | O_NONBLOCK);
    watchDescriptor(upgrade.socket, IO_READ, channelReady, 0);  // without a place, each turn looks
}

std::string countsNow() {
    int connections = 0, inUse = 0;
    for (const ClientSlot& slot : slots)
        if (slot.inUse) ++connections;
    for (const Room& room : rooms)
        if (room.inUse) ++inUse;
    return handoverCounts(connections, inUse, countRelayRooms(), uploadsInProgress().uploads);
}

// Between two turns with the store idle: the snapshot out, the answer in. Taken: the
// process ends here. Anything else: failUpgrade, and nothing of the tables changed.
void handOver() {
    // Counted from the request, not from this turn: with 3000 ms already spent on the greeting and
    // on waiting for the store, 2000 ms are left for the snapshot and the answer.
    const uint64_t deadline = upgrade.requestedMs + HANDOVER_TIMEOUT_MS;
    logLine("upgrading to %s (pid %d): %s", upgrade.hello.version.c_str(), int(upgrade.hello.pid),
            countsNow().c_str());
    finishConsole(200);
    unwatchDescriptor(upgrade.socket);
    snprintf(outgoing.oldVersion, sizeof outgoing.oldVersion, "%s", serverVersion().c_str());
    outgoing.oldPid = int32_t(getpid());
    outgoing.requestedMs = upgrade.requestedMs;
    outgoing.adminIndex = upgrade.adminIndex;
    // If the asking connection has closed, or its entry now holds another one, nobody is named,
    // and the new process will not send its report to a stranger.
    outgoing.adminFd = adminDescriptor(upgrade.adminIndex) == upgrade.adminFd ? upgrade.adminFd : -1;
    if (outgoing.adminFd < 0) outgoing.adminIndex = -1;
    const std::vector<SnapshotSection>& sections = snapshotSections();
    std::vector<int> descriptors;
    // Gives both the payload and the list of descriptors it refers to. The header is filled in
    // afterwards, since its sizes and checksum come from these.
    std::string payload = writeSnapshot(sections, descriptors);
    SnapshotHeader header;
    header.payloadBytes = payload.size();
    header.checksum = snapshotChecksum(payload.data(), payload.size());
    header.descriptors = uint32_t(descriptors.size());
    header.requestedMs = upgrade.requestedMs;
    header.takenMs = monotonicMs();
    header.takenWall = wallNow();
    bool sent = sendHandoverMessage(upgrade.socket, encodeType(HANDOVER_HEADER) + encodeSnapshotHeader(header),
                                    nullptr, 0, deadline);
    // Four bytes of each message are its type, leaving 65532 for the payload. A payload of 150000
    // bytes goes as 65532, 65532 and 18936.
    const size_t chunk = HANDOVER_MESSAGE_BYTES - 4;
    for (size_t at = 0; sent && at < payload.size(); at += chunk)
        sent = sendHandoverMessage(upgrade.socket, encodeType(HANDOVER_PAYLOAD) + payload.substr(at, chunk), nullptr,
                                   0, deadline);
    // Batches keep within the limit on descriptors in one message: 600 of them go as 250, 250 and
    // 100, each batch with its own numbers beside it.
    for (size_t at = 0; sent && at < descriptors.size(); at += HANDOVER_BATCH) {
        int count = int(std::min<size_t>(HANDOVER_BATCH, descriptors.size() - at));
        sent = sendHandoverMessage(upgrade.socket, encodeDescriptorNumbers(descriptors.data() + at, count),
                                   descriptors.data() + at, count, deadline);
    }
    if (!sent) {
        bool late = monotonicMs() >= deadline;
        // A send that failed before the deadline points to a child that is gone, so its exit
        // status is asked for; a late one may still be running and is killed.
        return failUpgrade(late ? "the new process took no snapshot within 5 s" : "the snapshot could not be sent",
                           !late);
    }
    std::string answer, why;
    int got = receiveHandoverMessage(upgrade.socket, answer, nullptr, deadline, why);
    if (got < 0 && why == "no answer in time") return failUpgrade("the new process did not answer within 5 s", false);
    if (got < 0) return failUpgrade(why, false);
    if (got == 0) return failUpgrade("the new process ended before it answered", true);
    if (messageType(answer) == HANDOVER_REFUSED)
        return failUpgrade("the new process refused the snapshot: " + answer.substr(4), false);
    if (messageType(answer) != HANDOVER_TAKEN) return failUpgrade("the new process sent an unexpected answer", false);
    // The service manager learns of the new main process before this one ends.
    notifyMainPid(upgrade.hello.pid);
    // GO has a second of its own, since the shared deadline may be nearly used up by now. It is
    // the point of no return: until it is sent the child can be killed and this process serve on,
    // afterwards the child may already be serving.
    if (!sendHandoverMessage(upgrade.socket, encodeType(HANDOVER_GO), nullptr, 0, monotonicMs() + 1000))
        return failUpgrade("the new process could not be told to serve", false);
    // Not a socket shut down, not a file removed, no stop line: everything this
    // process held is the new one's now. The store worker is idle; _exit does not
    // wait for its thread.
    fflush(stdout);
    _exit(0);
}

}  // namespace

void keepStartCommand(int argc, char** argv) {
    startArguments.assign(argv, argv + argc);
    char path[PATH_MAX];
    // The path is read at start-up because Linux marks this link as deleted once the file has been
    // replaced, which is just what an upgrade does. readlink adds no NUL, hence the length passed
    // to assign.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length > 0) upgradeAsk.startPath.assign(path, size_t(length));
}

void watchUpgrade(uint64_t now) {
    if (upgrade.phase == UPGRADE_NONE) {
        if (upgradeAsk.asked) {
            upgradeAsk.asked = false;
            // A request from an admin goes before a signal, and a signal pending at the same time
            // is dropped: one upgrade answers both.
            upgradeAsk.signalled = 0;
            startUpgrade(upgradeAsk.path, upgradeAsk.adminIndex, upgradeAsk.adminFd, upgradeAsk.askedMs);
        } else if (upgradeAsk.signalled) {
            upgradeAsk.signalled = 0;
            // A signal names no program and no connection, so the file at the path this server was
            // started from is run, and its time counts from this turn.
            startUpgrade(upgradeAsk.startPath, -1, -1, now);
        }
        return;
    }
    if (upgradeAsk.signalled) {
        upgradeAsk.signalled = 0;
        logLine("upgrade already under way: signal %d ignored", SIGUSR2);
    }
    followChild();
    // followChild may just have failed the upgrade and cleared the record; the checks below must
    // not run on a blank one.
    if (upgrade.phase == UPGRADE_NONE) return;
    if (monotonicMs() >= upgrade.requestedMs + HANDOVER_TIMEOUT_MS)
        return failUpgrade(upgrade.phase == UPGRADE_GREETED ? "the log store was busy for 5 s"
                                                            : "the new process did not answer within 5 s",
                           false);
    if (upgrade.phase == UPGRADE_GREETED && storeIdleForHandover()) handOver();
}

void abandonUpgrade() {
    // Without an upgrade under way this does nothing, so a stop can call it in any case.
    if (upgrade.phase == UPGRADE_NONE) return;
    closeChannel();
    killChild();
    logLine("upgrade to %s given up: the server stops", upgrade.path.c_str());
    replyToAdmin(upgrade.adminIndex, upgrade.adminFd, json{{"t", "upgradefailed"}, {"msg", "the server stops"}});
    upgrade = Upgrade{};
    upgradeAsk.running = false;
}

// ---- the new process -----------------------------------------------------------------

namespace {

int channel = -1;
// The request was timed in the old process and the end is timed here, so the difference relies on
// a monotonic clock shared by both.
uint64_t takenInMs = 0;

// Returns false so that takeOver can end with it directly. The send has its own second, and its
// result is ignored: if the old process is gone, nobody is left to tell. The caller closes its
// descriptors first.
bool refuse(const std::string& why) {
    sendHandoverMessage(channel, encodeRefused(why), nullptr, 0, monotonicMs() + 1000);
    fprintf(stderr, "upgrade: %s -- not serving\n", why.c_str());
    return false;
}

}  // namespace

bool startedByUpgrade() { return getenv(HANDOVER_FD_VARIABLE) != nullptr; }

bool takeOver() {
    const char* named = getenv(HANDOVER_FD_VARIABLE);
    char* end = nullptr;
    long fd = named ? strtol(named, &end, 10) : -1;
    unsetenv(HANDOVER_FD_VARIABLE);  // a later upgrade names its own
    // The test for a missing variable comes first, because end is still null then. Numbers below 3
    // are the standard streams, and F_GETFD fails for a number that is not open.
    if (!named || *end != '\0' || fd < 3 || fd > INT_MAX || fcntl(int(fd), F_GETFD) < 0) {
        fprintf(stderr, "upgrade: %s names no handover socket -- not serving\n", HANDOVER_FD_VARIABLE);
        return false;
    }
    channel = int(fd);
    // The old process cleared this flag to get the socket through exec; it is set again so that
    // programs started from here do not inherit it.
    fcntl(channel, F_SETFD, FD_CLOEXEC);
    fcntl(channel, F_SETFL, fcntl(channel, F_GETFL) | O_NONBLOCK);
    const uint64_t deadline = monotonicMs() + HANDOVER_CHILD_WAIT_MS;
    HandoverHello hello;
    // Oldest and newest are the same, so this binary reads exactly one snapshot version, and an
    // old process that writes another refuses it before sending anything.
    hello.oldestVersion = SNAPSHOT_VERSION;
    hello.newestVersion = SNAPSHOT_VERSION;
    hello.pid = int32_t(getpid());
    hello.version = serverVersion();
    if (!sendHandoverMessage(channel, encodeHello(hello), nullptr, 0, deadline)) {
        fprintf(stderr, "upgrade: the old process cannot be greeted -- not serving\n");
        return false;
    }
    std::string message, why;
    int got = receiveHandoverMessage(channel, message, nullptr, deadline, why);
    if (got <= 0) {
        fprintf(stderr, "upgrade: no snapshot came -- not serving\n");
        return false;
    }
    SnapshotHeader header;
    if (messageType(message) != HANDOVER_HEADER) return refuse("a message other than the snapshot's header");
    if (!decodeSnapshotHeader(message.data() + 4, message.size() - 4, header, why)) return refuse(why);
    std::string payload;
    payload.reserve(header.payloadBytes);
    std::vector<int> received, wanted;
    // Ends when both announced totals are reached; payload and descriptor messages may come in any
    // order. A header that announces nothing of either skips the loop.
    while (payload.size() < header.payloadBytes || wanted.size() < header.descriptors) {
        got = receiveHandoverMessage(channel, message, &received, deadline, why);
        if (got <= 0) {
            // Until the tables have them, the received descriptors belong to this function, and
            // each way out of it before placeDescriptors closes them.
            for (int each : received) close(each);
            if (got == 0) {
                fprintf(stderr, "upgrade: the old process ended during the snapshot -- not serving\n");
                return false;
            }
            return refuse("the snapshot did not come whole: " + why);
        }
        uint32_t type = messageType(message);
        // The payload may not outgrow the header's count: with 90 of 100 bytes here, a message of
        // 14 bytes (10 of payload) fits and one of 15 is refused.
        if (type == HANDOVER_PAYLOAD && payload.size() + message.size() - 4 <= header.payloadBytes) {
            payload.append(message, 4);
        } else if (type == HANDOVER_DESCRIPTORS && message.size() >= 8) {
            uint32_t count = get32(message, 4);
            // The length must match the count exactly: 3 descriptors make 8 + 12 = 20 bytes. The
            // cast to size_t keeps a huge count from wrapping to a small product.
            if (message.size() != 8 + size_t(count) * sizeof(int) || wanted.size() + count > header.descriptors) {
                for (int each : received) close(each);
                return refuse("a damaged list of descriptors");
            }
            for (uint32_t i = 0; i < count; ++i) {
                int number = 0;
                memcpy(&number, message.data() + 8 + i * sizeof(int), sizeof number);
                wanted.push_back(number);
            }
        } else {
            for (int each : received) close(each);
            return refuse("a message out of its place in the snapshot");
        }
    }
    if (snapshotChecksum(payload.data(), payload.size()) != header.checksum) {
        for (int each : received) close(each);
        return refuse("the snapshot's checksum does not match");
    }
    // The old process gave this socket's number up when it started this one, and may
    // have given it to a connection since: the socket moves out of the way first.
    int highest = 2;
    for (int number : wanted) highest = std::max(highest, number);
    // With 40 as the highest number wanted, a channel at 9 moves to 41 or above. It moves even
    // when 9 itself is not wanted, which is simpler than searching the list.
    if (channel <= highest) {
        int moved = fcntl(channel, F_DUPFD_CLOEXEC, highest + 1);
        if (moved < 0) {
            for (int each : received) close(each);
            return refuse("the handover socket cannot be moved (error " + std::to_string(errno) + ")");
        }
        close(channel);
        channel = moved;
    }
    // On failure placeDescriptors has closed everything itself. On success each descriptor is open
    // at its wanted number, so wanted is the list to close from here on.
    if (!placeDescriptors(received, wanted, why)) return refuse(why);
    const std::vector<SnapshotSection>& sections = snapshotSections();
    if (!readSnapshot(sections, payload.data(), payload.size(), wanted, why)) {
        for (int each : wanted) close(each);
        return refuse(why);
    }
    const uint64_t now = monotonicMs();
    // An end not later than the request gives 0 rather than an unsigned difference that wraps to a
    // huge number.
    takenInMs = now > header.requestedMs ? now - header.requestedMs : 0;
    if (!sendHandoverMessage(channel, encodeType(HANDOVER_TAKEN), nullptr, 0, deadline)) {
        fprintf(stderr, "upgrade: the old process cannot be told -- not serving\n");
        return false;
    }
    got = receiveHandoverMessage(channel, message, nullptr, deadline, why);
    // Loaded tables alone do not allow serving: without GO the old process has given this one up
    // or ended, and in the first case it is still serving the same connections.
    if (got <= 0 || messageType(message) != HANDOVER_GO) {
        fprintf(stderr, "upgrade: the old process did not hand over -- not serving\n");
        return false;
    }
    close(channel);
    channel = -1;
    return true;
}

// Stays 0 until the handover's section has been committed.
long handoverFormerPid() { return handedOver.oldPid; }

void reportTakeOver() {
    logLine("upgraded from %s: %s taken in %llu ms", handedOver.oldVersion, countsNow().c_str(),
            static_cast<unsigned long long>(takenInMs));
    // The index is -1 when a signal asked or the asking connection had gone before the snapshot.
    // Otherwise the descriptor kept its number across the processes, so the pair still names the
    // same connection.
    if (handedOver.adminIndex >= 0)
        replyToAdmin(handedOver.adminIndex, handedOver.adminFd,
                     json{{"t", "upgraded"},
                          {"version", serverVersion()},
                          {"from", handedOver.oldVersion},
                          {"pid", int(getpid())},
                          {"ms", takenInMs}});
}
