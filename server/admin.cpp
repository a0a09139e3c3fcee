// The admin socket's connections and commands, and the server's one ban list.
//
// Sections:
//   socket        openAdmin, closeAdmin, the stale-socket check
//   connections   accept, bounded input framing, the bounded reply queue
//   commands      players, rooms, kick, close, ban, unban, bans
//   bans          the list, its file, the accept check
#include "server/admin.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include "server/console.h"
#include "server/metrics.h"
#include "server/slots.h"

namespace {

struct AdminConnection {
    int fd = -1;                  // the connection; -1 when the entry is free
    char input[ADMIN_LINE];       // unterminated request tail
    uint32_t inputLength = 0;     // bytes held in input
    std::string output;           // replies the socket has not taken yet
    size_t outputHead = 0;        // first unsent byte of output
    bool closeWhenSent = false;   // close once the replies are out (refused line, or peer done)
    uint64_t pendingSinceMs = 0;  // when unsent replies began to wait; 0 when none wait
    uint32_t watchedEvents = 0;   // what the admin epoll set holds for it
};

constexpr uint64_t LISTENER_TAG = MAX_ADMINS;  // epoll tag of the listening socket

int adminListen = -1;
int adminPoll = -1;
std::string adminPath;  // the socket file we made, removed again at shutdown
std::string banPath;
BanList banList;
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

void watchAdmin(int fd, uint64_t tag, uint32_t events, int operation) {
    epoll_event change{};
    change.events = events;
    change.data.u64 = tag;
    epoll_ctl(adminPoll, operation, fd, &change);
}

void loadBans();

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
    } else if ((adminPoll = epoll_create1(EPOLL_CLOEXEC)) < 0) {
        failure = systemFailure(path, "epoll");
    }
    if (!failure.empty()) {
        if (bound == 0) unlink(path.c_str());
        close(fd);
        return failure;
    }
    adminListen = fd;
    adminPath = path;
    watchAdmin(adminListen, LISTENER_TAG, EPOLLIN, EPOLL_CTL_ADD);
    loadBans();
    logLine("admin socket %s (mode %04o); %d ban(s) from %s", path.c_str(), ADMIN_SOCKET_MODE, banList.count,
            banPath.c_str());
    return {};
}

int adminPollFd() { return adminPoll; }

// ---- connections -----------------------------------------------------------------

namespace {

void closeConnection(int index) {
    AdminConnection& admin = admins[index];
    if (admin.fd < 0) return;
    close(admin.fd);  // leaves the epoll set with it
    admin.fd = -1;
    admin.inputLength = 0;
    std::string().swap(admin.output);  // an idle table holds no reply memory
    admin.outputHead = 0;
    admin.closeWhenSent = false;
    admin.pendingSinceMs = 0;
    admin.watchedEvents = 0;
}

void updateWatch(int index) {
    AdminConnection& admin = admins[index];
    uint32_t wanted = admin.closeWhenSent ? 0u : uint32_t(EPOLLIN);
    if (admin.outputHead < admin.output.size()) wanted |= EPOLLOUT;
    if (wanted == admin.watchedEvents) return;
    watchAdmin(admin.fd, uint64_t(index), wanted, EPOLL_CTL_MOD);
    admin.watchedEvents = wanted;
}

// Writes what the socket takes now and keeps the rest for a later turn.
void flushConnection(int index) {
    AdminConnection& admin = admins[index];
    while (admin.outputHead < admin.output.size()) {
        ssize_t n = send(admin.fd, admin.output.data() + admin.outputHead, admin.output.size() - admin.outputHead,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            closeConnection(index);
            return;
        }
        admin.outputHead += size_t(n);
    }
    if (admin.outputHead == admin.output.size()) {
        admin.output.clear();
        admin.outputHead = 0;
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
    size_t held = admin.output.size() - admin.outputHead;
    if (held + text.size() > ADMIN_QUEUE_LIMIT) {
        logLine("admin: dropped a connection that does not read its replies");
        closeConnection(index);
        return false;
    }
    if (admin.outputHead > 0) {
        admin.output.erase(0, admin.outputHead);
        admin.outputHead = 0;
    }
    admin.output += text;
    if (admin.pendingSinceMs == 0) admin.pendingSinceMs = monotonicMs();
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

void acceptAdmin() {
    int fd = accept4(adminListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // The table is small, so a client that stopped reading must not keep its entry
    // from an operator who needs it; without a newcomer it costs nothing to wait.
    dropStalled();
    for (int i = 0; i < MAX_ADMINS; ++i) {
        AdminConnection& admin = admins[i];
        if (admin.fd >= 0) continue;
        admin.fd = fd;
        admin.watchedEvents = EPOLLIN;
        watchAdmin(fd, uint64_t(i), EPOLLIN, EPOLL_CTL_ADD);
        return;
    }
    std::string text = serialize(errorReply("too many admin connections (" + std::to_string(MAX_ADMINS) +
                                            ") -- try again when one has closed")) +
                       "\n";
    send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
}

void readAdmin(int index) {
    AdminConnection& admin = admins[index];
    char chunk[ADMIN_LINE];
    ssize_t n = recv(admin.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 || (n == 0 && admin.outputHead == admin.output.size())) {
        closeConnection(index);
        return;
    }
    if (n == 0) {  // the client has said all it will; its replies still go out
        admin.closeWhenSent = true;
        updateWatch(index);
        return;
    }
    if (admin.closeWhenSent) return;
    if (admin.inputLength + size_t(n) > ADMIN_LINE) {
        admin.closeWhenSent = true;
        queueReply(index, errorReply("a line longer than " + std::to_string(ADMIN_LINE) + " bytes -- closing"));
        return;
    }
    memcpy(admin.input + admin.inputLength, chunk, size_t(n));
    uint32_t scanFrom = admin.inputLength;
    admin.inputLength += uint32_t(n);
    uint32_t start = 0;
    while (scanFrom < admin.inputLength) {
        const char* feed = static_cast<const char*>(memchr(admin.input + scanFrom, '\n', admin.inputLength - scanFrom));
        if (!feed) break;
        uint32_t p = uint32_t(feed - admin.input);
        json reply = adminReply(std::string_view(admin.input + start, p - start));
        reapFailedSlots();  // members a kick or close could not reach
        if (!reply.is_null() && !queueReply(index, reply)) return;
        start = scanFrom = p + 1;
    }
    if (start > 0) {
        memmove(admin.input, admin.input + start, admin.inputLength - start);
        admin.inputLength -= start;
    }
}

}  // namespace

void serveAdmin() {
    if (adminPoll < 0) return;
    epoll_event events[MAX_ADMINS + 1];
    int ready = epoll_wait(adminPoll, events, MAX_ADMINS + 1, 0);
    for (int e = 0; e < ready; ++e) {
        uint64_t tag = events[e].data.u64;
        uint32_t what = events[e].events;
        if (tag == LISTENER_TAG) {
            acceptAdmin();  // one a turn, like the lobby's accept
            continue;
        }
        int index = int(tag);
        if (admins[index].fd >= 0 && (what & (EPOLLOUT | EPOLLERR | EPOLLHUP))) flushConnection(index);
        if (admins[index].fd >= 0 && (what & (EPOLLIN | EPOLLERR | EPOLLHUP))) readAdmin(index);
    }
}

void closeAdmin() {
    for (int i = 0; i < MAX_ADMINS; ++i) closeConnection(i);
    if (adminPoll >= 0) unwatchDescriptor(adminPoll);
    if (adminListen >= 0) close(adminListen);
    if (adminPoll >= 0) close(adminPoll);
    if (!adminPath.empty()) unlink(adminPath.c_str());
    adminListen = adminPoll = -1;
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

void loadBans() {
    banPath = banFilePath(config.logFolder);
    banList.count = 0;
    std::string text;
    int error = 0;
    if (!readBanFile(banPath, text, error)) {
        if (error == EFBIG)
            logLine("!! ban file %s is over %zu bytes -- ignored", banPath.c_str(), MAX_BAN_FILE);
        else if (error != ENOENT)
            logLine("!! ban file %s cannot be read (error %d) -- ignored", banPath.c_str(), error);
        return;
    }
    BanFileReport report = parseBanFile(text, wallNow(), banList);
    if (report.ignored > 0)
        logLine("!! ban file %s is damaged: %d line(s) ignored, the first is line %d", banPath.c_str(),
                report.ignored, report.firstIgnored);
}

bool saveBans() {
    int error = 0;
    if (writeBanFile(banPath, banFileText(banList), error)) return true;
    logLine("!! the bans could not be saved to %s (error %d)", banPath.c_str(), error);
    return false;
}

// Ended bans are dropped when the list is next looked at, and the file follows.
void dropEndedBans(int64_t now) {
    std::string ended;
    if (banList.count == 0 || dropEnded(banList, now, &ended) == 0) return;
    for (size_t start = 0; start < ended.size();) {
        size_t end = ended.find('\n', start);
        logLine("ban on %s ended", ended.substr(start, end - start).c_str());
        start = end + 1;
    }
    saveBans();
}

json banEntry(const Ban& ban) {
    return json{{"address", rangeText(ban.network, ban.bits)},
                {"until", ban.until == BAN_FOREVER ? json(nullptr) : json(ban.until)},
                {"added", ban.added},
                {"reason", ban.reason},
                {"refused", ban.refused}};
}

bool slotCovered(const ClientSlot& slot, uint32_t network, uint8_t bits) {
    in_addr address{};
    return slot.inUse && inet_pton(AF_INET, slot.address, &address) == 1 &&
           rangeCovers(network, bits, ntohl(address.s_addr));
}

json ban(const json& message) {
    std::string text = stringMember(message, "address");
    Ban ban;
    if (!parseRange(text, ban.network, ban.bits))
        return errorReply("not an IPv4 address or range: '" + text + "'");
    int64_t seconds = BAN_FOREVER;
    if (message.contains("for")) {
        std::string duration = stringMember(message, "for");
        if (!parseDuration(duration, seconds))
            return errorReply("not a duration: '" + duration + "' -- such as 90s, 30m, 1h, 7d, 2w or forever");
    }
    int64_t now = wallNow();
    dropEndedBans(now);
    ban.added = now;
    ban.until = seconds == BAN_FOREVER ? BAN_FOREVER : now + seconds;
    std::string reason = cleanReason(stringMember(message, "reason"));
    copyToFixed(ban.reason, sizeof ban.reason, reason);
    int index = putBan(banList, ban);
    if (index < 0) return errorReply("the ban list is full (" + std::to_string(MAX_BANS) + ") -- lift one first");
    bool saved = saveBans();
    int covered = 0;
    for (const ClientSlot& slot : slots) covered += slotCovered(slot, ban.network, ban.bits);
    std::string range = rangeText(ban.network, ban.bits);
    std::string span = seconds == BAN_FOREVER ? "until lifted" : "for " + durationText(seconds);
    logLine("admin: banned %s %s (%d connection(s) closed)%s", range.c_str(), span.c_str(), covered,
            dashReason(reason).c_str());
    // A closed connection may take others with it (a pipe's partner), so each slot
    // is looked at again when its turn comes.
    for (int i = 0; i < MAX_SLOTS; ++i)
        if (slotCovered(slots[i], ban.network, ban.bits)) removeSlot(i, BANNED_KICK_TEXT);
    return json{{"t", "ban"}, {"ban", banEntry(banList.entries[index])}, {"kicked", covered}, {"saved", saved}};
}

json unban(const json& message) {
    std::string text = stringMember(message, "address");
    uint32_t network = 0;
    uint8_t bits = 32;
    if (!parseRange(text, network, bits)) return errorReply("not an IPv4 address or range: '" + text + "'");
    int64_t now = wallNow();
    dropEndedBans(now);
    std::string range = rangeText(network, bits);
    int index = findBan(banList, network, bits);
    if (index < 0) {
        int wider = coveringBan(banList, network, now);
        std::string under = wider < 0 ? "" : " (it falls under " + rangeText(banList.entries[wider].network,
                                                                          banList.entries[wider].bits) + ")";
        return errorReply("no ban on " + range + under);
    }
    json entry = banEntry(banList.entries[index]);
    removeBan(banList, index);
    bool saved = saveBans();
    logLine("admin: lifted the ban on %s", range.c_str());
    return json{{"t", "unban"}, {"ban", entry}, {"saved", saved}};
}

json listBans(const json&) {
    dropEndedBans(wallNow());
    json list = json::array();
    for (int i = 0; i < banList.count; ++i) list.push_back(banEntry(banList.entries[i]));
    return json{{"t", "bans"}, {"bans", list}};
}

using Command = json (*)(const json&);
struct AdminRoute {
    const char* type;
    Command command;
};
const AdminRoute ADMIN_ROUTES[] = {
    {"players", listPlayers}, {"rooms", listRooms}, {"kick", kick},       {"close", closeRoomCommand},
    {"ban", ban},             {"unban", unban},     {"bans", listBans},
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
    return errorReply("unknown admin command -- players, rooms, kick, close, ban, unban or bans");
}

bool refuseBanned(int fd, uint32_t address) {
    if (banList.count == 0) return false;
    int64_t now = wallNow();
    dropEndedBans(now);
    int index = coveringBan(banList, ntohl(address), now);
    if (index < 0) return false;
    ++banList.entries[index].refused;
    ++metrics.connectionsRefused[REFUSED_BANNED];
    sendToSocket(fd, json{{"t", "error"}, {"msg", BANNED_TEXT}});
    close(fd);
    return true;
}
