// The admin socket's connections and commands.
//
// Sections:
//   socket        openAdmin, closeAdmin, the stale-socket check
//   connections   accept, framing by the line, the bounded reply queue, idle ones
//   commands      players, rooms, kick, close; drain and info (server/lifecycle.cpp)
//   bans          ban, unban, bans (the list and its file are server/bans.*)
#include "server/admin.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "rooms/room_list.h"
#include "rooms/room_table.h"
#include "rooms/rooms.h"
#include "server/bans.h"
#include "server/config.h"
#include "server/event_loop.h"
#include "server/framing.h"
#include "server/lifecycle.h"
#include "server/console.h"
#include "server/output_queue.h"
#include "server/slots.h"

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

int64_t wallNow() { return int64_t(time(nullptr)); }

json errorReply(const std::string& msg) { return json{{"t", "error"}, {"msg", msg}}; }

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
        logLine("admin: dropped a connection that does not read its replies");
        closeConnection(index);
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
            logLine("admin: dropped a connection that does not read its replies");
            closeConnection(i);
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

void acceptAdmin() {
    int fd = accept4(adminListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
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
    std::string text = serialize(errorReply("too many admin connections (" + std::to_string(MAX_ADMINS) +
                                            ") -- try again when one has closed")) +
                       "\n";
    send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
}

// One whole request: false when answering it dropped the connection.
bool adminLine(std::string_view line, intptr_t index) {
    AdminConnection& admin = admins[index];
    admin.lastRequestMs = monotonicMs();
    json reply = adminReply(line);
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
    if (idleTimer >= 0) unwatchDescriptor(idleTimer);
    if (adminListen >= 0) close(adminListen);
    if (idleTimer >= 0) close(idleTimer);
    if (!adminPath.empty()) unlink(adminPath.c_str());
    adminListen = idleTimer = -1;
    adminPath.clear();
}

// ---- commands ----------------------------------------------------------------------

namespace {

bool greetedPlayer(const ClientSlot& slot) { return slot.inUse && slot.saidHello && slot.kind == KIND_SIGNALING; }

json memberEntry(int index) {
    const ClientSlot& slot = slots[index];
    return json{{"slot", index}, {"name", slot.name}, {"address", slot.address}, {"away", slot.away}};
}

json listPlayers(const json&) {
    json players = json::array();
    for (int i = 0; i < MAX_SLOTS; ++i) {
        const ClientSlot& slot = slots[i];
        if (!greetedPlayer(slot)) continue;
        json entry = memberEntry(i);
        entry["room"] = slot.room >= 0 ? rooms[slot.room].code : "";
        entry["since"] = slot.connectedAt;
        players.push_back(entry);
    }
    return json{{"t", "players"}, {"players", players}};
}

json listRooms(const json&) {
    json list = buildRoomList();
    for (json& entry : list) {
        int r = findRoomByCode(entry["id"].get<std::string>().c_str());
        json members = json::array();
        if (r >= 0) {
            for (int i = 0; i < rooms[r].playerCount; ++i) members.push_back(memberEntry(rooms[r].members[i]));
            entry["transport"] = transportText(rooms[r].transport);
        }
        entry["members"] = members;
    }
    json reply = {{"t", "rooms"}, {"rooms", list}};
    addRelayStats(reply);
    return reply;
}

// The peer is told why before the ordinary disconnect; a relay pipe end carries raw
// game bytes, so it is only closed.
void removeSlot(int index, const char* why) {
    if (slots[index].kind == KIND_SIGNALING) sendError(index, why);
    disconnectSlot(index);
}

std::string dashReason(const std::string& reason) { return reason.empty() ? "" : " -- " + reason; }

json kick(const json& message) {
    std::string reason = cleanReason(stringMember(message, "reason"));
    int target = -1;
    std::string name = stringMember(message, "name");
    if (auto slot = integerMember(message, "slot")) {
        if (*slot < 0 || *slot >= MAX_SLOTS || !slots[*slot].inUse)
            return errorReply("no connection in slot " + std::to_string(*slot));
        target = int(*slot);
    } else if (!name.empty()) {
        int found = 0;
        for (int i = 0; i < MAX_SLOTS; ++i) {
            if (greetedPlayer(slots[i]) && name == slots[i].name) {
                target = i;
                ++found;
            }
        }
        if (found == 0) return errorReply("no player is called '" + name + "'");
        if (found > 1)
            return errorReply(std::to_string(found) + " players are called '" + name + "' -- kick one by its slot");
    } else {
        return errorReply("kick needs a \"slot\" or a \"name\"");
    }
    const ClientSlot& slot = slots[target];
    json reply = {{"t", "kick"}, {"slot", target}, {"name", slot.name}, {"address", slot.address}};
    logLine("admin: kicked '%s' (%s)%s", slot.name[0] ? slot.name : "?", slot.address, dashReason(reason).c_str());
    removeSlot(target, KICKED_TEXT);
    return reply;
}

json closeRoomCommand(const json& message) {
    std::string code = stringMember(message, "code");
    int r = code.empty() ? -1 : findRoomByCode(code.c_str());
    if (r < 0) return errorReply(code.empty() ? "close needs a room \"code\"" : "no room has the code '" + code + "'");
    std::string reason = cleanReason(stringMember(message, "reason"));
    const Room& room = rooms[r];
    json reply = {{"t", "close"}, {"code", room.code}, {"name", room.name}, {"players", room.playerCount}};
    logLine("admin: closed room %s '%s' (%d player(s))%s", room.code, room.name, int(room.playerCount),
            dashReason(reason).c_str());
    closeRoom(r, CLOSED_TEXT);
    return reply;
}

}  // namespace

// ---- bans --------------------------------------------------------------------------

namespace {

json banEntry(const Ban& ban) {
    return json{{"address", rangeText(ban.network, ban.bits)},
                {"until", ban.forever ? json(nullptr) : json(ban.until)},
                {"added", ban.addedKnown ? json(ban.added) : json(nullptr)},
                {"reason", ban.reason},
                {"refused", ban.refused}};
}

// What a change's reply adds: whether the file took it, or that there is no file.
void addKept(json& reply, bool saved) {
    if (bansKept()) reply["saved"] = saved;
    else reply["note"] = NOT_KEPT_TEXT;
}

std::string keptSuffix() { return bansKept() ? "" : std::string(" (") + NOT_KEPT_TEXT + ")"; }

json ban(const json& message) {
    if (std::string refusal = banChangeRefusal(); !refusal.empty()) return errorReply(refusal);
    std::string text = stringMember(message, "address");
    Ban ban;
    std::string why;
    if (!readRange(text, ban.network, ban.bits, why)) return errorReply(why);
    int64_t seconds = BAN_FOREVER;
    if (message.contains("for")) {
        std::string duration = stringMember(message, "for");
        if (!parseDuration(duration, seconds))
            return errorReply("not a duration: '" + duration + "' -- such as 90s, 30m, 1h, 7d, 2w or forever");
    }
    int64_t now = wallNow();
    BanList& list = serverBans(now);
    ban.added = now;
    ban.forever = seconds == BAN_FOREVER;
    ban.until = ban.forever ? 0 : now + seconds;
    std::string reason = cleanReason(stringMember(message, "reason"));
    copyToFixed(ban.reason, sizeof ban.reason, reason);
    int index = putBan(list, ban);
    if (index < 0) return errorReply("the ban list is full (" + std::to_string(MAX_BANS) + ") -- lift one first");
    bool saved = saveServerBans();
    json reply = {{"t", "ban"}, {"ban", banEntry(list.entries[index])}};
    int covered = closeCoveredConnections(ban.network, ban.bits);
    std::string range = rangeText(ban.network, ban.bits);
    std::string span = ban.forever ? "until lifted" : "for " + durationText(seconds);
    logLine("admin: banned %s %s (%d connection(s) closed)%s%s", range.c_str(), span.c_str(), covered,
            dashReason(reason).c_str(), keptSuffix().c_str());
    reply["kicked"] = covered;
    addKept(reply, saved);
    return reply;
}

json unban(const json& message) {
    if (std::string refusal = banChangeRefusal(); !refusal.empty()) return errorReply(refusal);
    std::string text = stringMember(message, "address");
    uint32_t network = 0;
    uint8_t bits = 32;
    std::string why;
    if (!readRange(text, network, bits, why)) return errorReply(why);
    int64_t now = wallNow();
    BanList& list = serverBans(now);
    std::string range = rangeText(network, bits);
    int index = findBan(list, network, bits);
    if (index < 0) {
        int wider = coveringBan(list, network, now);
        std::string under =
            wider < 0 ? "" : " (it falls under " + rangeText(list.entries[wider].network, list.entries[wider].bits) + ")";
        return errorReply("no ban on " + range + under);
    }
    json reply = {{"t", "unban"}, {"ban", banEntry(list.entries[index])}};
    removeBan(list, index);
    bool saved = saveServerBans();
    logLine("admin: lifted the ban on %s%s", range.c_str(), keptSuffix().c_str());
    addKept(reply, saved);
    return reply;
}

json listBans(const json&) {
    const BanList& list = serverBans(wallNow());
    json entries = json::array();
    for (int i = 0; i < list.count; ++i) entries.push_back(banEntry(list.entries[i]));
    return json{{"t", "bans"}, {"bans", entries}};
}

json info(const json&) { return infoCommand(serverBans(wallNow()).count); }

using Command = json (*)(const json&);
struct AdminRoute {
    const char* type;
    Command command;
};
const AdminRoute ADMIN_ROUTES[] = {
    {"players", listPlayers}, {"rooms", listRooms}, {"kick", kick},       {"close", closeRoomCommand},
    {"ban", ban},             {"unban", unban},     {"bans", listBans},
    {"drain", drainCommand},  {"info", info},
};

}  // namespace

json adminReply(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) return nullptr;
    json message = json::parse(line.begin(), line.end(), nullptr, false, false);
    if (message.is_discarded() || !message.is_object()) return errorReply("that line is not a JSON object");
    std::string type = stringMember(message, "t");
    for (const AdminRoute& route : ADMIN_ROUTES)
        if (type == route.type) return route.command(message);
    return errorReply("unknown admin command -- players, rooms, kick, close, ban, unban, bans, drain or info");
}

bool adminIdle(uint64_t lastRequestMs, uint64_t nowMs) {
    return nowMs >= lastRequestMs && nowMs - lastRequestMs >= ADMIN_IDLE_MS;
}
