// Helpers shared by the room and relay tests and the relay benchmark: peers that have
// said hello, creating and joining rooms, expected lines that name room codes drawn at
// random, a relay room whose members went through the real handshake, linked pipes,
// and moving raw bytes through both ends of a pipe at once.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace rt {

using json = nlohmann::json;

// Replaces every "$KEY" of the table in text; room codes are only known at run time.
inline std::string expand(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) {
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

// "H" and 3 give "H3" (appending sidesteps a false -Wrestrict of g++ 12 on "H" + text).
inline std::string numbered(const char* prefix, int n) {
    std::string text = prefix;
    text += std::to_string(n);
    return text;
}

inline qt::Client peer(qt::Server& server, const std::string& name, int gamePort = 27600) {
    qt::Client client(server.port);
    std::string welcome = client.hello(name, gamePort);
    EXPECT_NE(welcome.find("\"t\":\"welcome\""), std::string::npos) << welcome;
    return client;
}

inline std::string lineOf(qt::Client& client) { return client.line(3000).value_or("<nothing>"); }

// Sends "create" and returns the room code; consumes the "joined" and "room" lines.
inline std::string create(qt::Client& host, json request = json::object()) {
    request["t"] = "create";
    host.sendLine(request);
    json joined = json::parse(lineOf(host), nullptr, false);
    if (!joined.is_object() || joined.value("t", "") != "joined") {
        ADD_FAILURE() << "no joined reply: " << joined.dump();
        return {};
    }
    std::string room = lineOf(host);
    EXPECT_NE(room.find("\"event\":\"create\""), std::string::npos) << room;
    return joined.value("id", "");
}

// Sends "join" and consumes the "joined" line and the "room" line of every member.
inline void join(qt::Client& joiner, const std::string& code, std::vector<qt::Client*> members,
                 json request = json::object()) {
    request["t"] = "join";
    request["room"] = code;
    joiner.sendLine(request);
    std::string joined = lineOf(joiner);
    EXPECT_NE(joined.find("\"t\":\"joined\""), std::string::npos) << joined;
    members.push_back(&joiner);
    for (qt::Client* member : members) {
        std::string room = lineOf(*member);
        EXPECT_NE(room.find("\"event\":\"join\""), std::string::npos) << room;
    }
}

inline std::string listRooms(qt::Client& client) {
    client.sendLine({{"t", "list"}});
    return lineOf(client);
}

// ---- relay rooms and pipes ----

// The next message of type `type`, skipping others (a probe's "reach" may come
// in between); nothing after the time-out.
inline std::optional<json> awaitType(qt::Client& client, const std::string& type, int timeoutMs = 3000) {
    uint64_t deadline = qt::nowMs() + uint64_t(timeoutMs);
    for (int skipped = 0; skipped < 32; ++skipped) {
        uint64_t now = qt::nowMs();
        if (now >= deadline) break;
        auto message = client.message(int(deadline - now));
        if (!message) break;
        if (message->is_object() && message->value("t", "") == type) return message;
    }
    return std::nullopt;
}

struct Member {
    std::unique_ptr<qt::Client> signaling;
    std::string token;  // "ptok" of the joined reply
};

inline Member greeted(uint16_t port, const std::string& name) {
    Member member{std::make_unique<qt::Client>(port), {}};
    member.signaling->hello(name, 27600);
    return member;
}

// A host that created a relay room; the room's code goes to `code`.
inline Member createRelayRoom(uint16_t port, const std::string& name, std::string& code) {
    Member host = greeted(port, name);
    host.signaling->sendLine({{"t", "create"}, {"tr", "relay"}, {"name", name + "'s room"}});
    auto joined = awaitType(*host.signaling, "joined");
    if (!joined) return host;
    code = joined->value("id", "");
    host.token = joined->value("ptok", "");
    awaitType(*host.signaling, "room");
    return host;
}

// A joiner of the room; every member given in `others` reads its "room" update.
inline Member joinRoom(uint16_t port, const std::string& name, const std::string& code,
                       std::vector<Member*> others) {
    Member joiner = greeted(port, name);
    joiner.signaling->sendLine({{"t", "join"}, {"room", code}});
    auto joined = awaitType(*joiner.signaling, "joined");
    if (joined) joiner.token = joined->value("ptok", "");
    awaitType(*joiner.signaling, "room");
    for (Member* other : others) awaitType(*other->signaling, "room");
    return joiner;
}

struct Pipe {
    std::unique_ptr<qt::Client> joinerEnd;
    std::unique_ptr<qt::Client> hostEnd;
    uint32_t id = 0;
    bool linked = false;
};

// Opens a joiner's end and returns the number the host was asked for, or 0.
inline uint32_t askForPipe(uint16_t port, Member& host, const Member& joiner, Pipe& pipe) {
    pipe.joinerEnd = std::make_unique<qt::Client>(port);
    pipe.joinerEnd->sendLine({{"t", "pipe"}, {"tok", joiner.token}});
    auto request = awaitType(*host.signaling, "pipe");
    pipe.id = request ? request->value("id", 0u) : 0;
    return pipe.id;
}

// The whole handshake; `linked` tells whether both ends received "piped".
inline Pipe openPipe(uint16_t port, Member& host, const Member& joiner) {
    Pipe pipe;
    if (askForPipe(port, host, joiner, pipe) == 0) return pipe;
    pipe.hostEnd = std::make_unique<qt::Client>(port);
    pipe.hostEnd->sendLine({{"t", "pipe"}, {"tok", host.token}, {"id", pipe.id}});
    auto a = pipe.joinerEnd->line();
    auto b = pipe.hostEnd->line();
    pipe.linked = a == R"({"t":"piped"})" && b == R"({"t":"piped"})";
    return pipe;
}

inline std::string randomBytes(size_t size, uint32_t seed) {
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (size_t i = 0; i + 8 <= size; i += 8) {
        uint64_t value = generator();
        for (int k = 0; k < 8; ++k) bytes[i + size_t(k)] = char(value >> (8 * k));
    }
    for (size_t i = size - size % 8; i < size; ++i) bytes[i] = char(generator());
    return bytes;
}

// Moves `aSends` from a to b and `bSends` from b to a at the same time, over the raw
// descriptors, until both sides have received as many bytes as were sent or the
// deadline passes (or until a and b hold aExpects and bExpects bytes when given).
// Bytes a client already buffered after its last line count as received.
inline bool exchange(qt::Client& a, qt::Client& b, const std::string& aSends, const std::string& bSends,
                     std::string& aReceived, std::string& bReceived, int timeoutMs,
                     size_t aExpects = std::string::npos, size_t bExpects = std::string::npos) {
    if (aExpects == std::string::npos) aExpects = bSends.size();
    if (bExpects == std::string::npos) bExpects = aSends.size();
    aReceived = a.pending();
    bReceived = b.pending();
    fcntl(a.fd, F_SETFL, fcntl(a.fd, F_GETFL) | O_NONBLOCK);
    fcntl(b.fd, F_SETFL, fcntl(b.fd, F_GETFL) | O_NONBLOCK);
    size_t aSent = 0, bSent = 0;
    std::vector<char> chunk(1 << 16);
    uint64_t deadline = qt::nowMs() + uint64_t(timeoutMs);
    while (aReceived.size() < aExpects || bReceived.size() < bExpects) {
        uint64_t now = qt::nowMs();
        if (now >= deadline) return false;
        pollfd p[2] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
        if (aSent < aSends.size()) p[0].events |= POLLOUT;
        if (bSent < bSends.size()) p[1].events |= POLLOUT;
        if (poll(p, 2, int(deadline - now)) <= 0) continue;
        struct Side {
            int fd;
            short revents;
            const std::string& out;
            size_t& sent;
            std::string& in;
        };
        Side sides[2] = {{a.fd, p[0].revents, aSends, aSent, aReceived},
                         {b.fd, p[1].revents, bSends, bSent, bReceived}};
        for (Side& side : sides) {
            if ((side.revents & POLLOUT) && side.sent < side.out.size()) {
                ssize_t n = ::send(side.fd, side.out.data() + side.sent, side.out.size() - side.sent, MSG_NOSIGNAL);
                if (n > 0) side.sent += size_t(n);
                else if (n < 0 && errno != EAGAIN) return false;
            }
            if (side.revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::recv(side.fd, chunk.data(), chunk.size(), 0);
                if (n > 0) side.in.append(chunk.data(), size_t(n));
                else if (n == 0 || errno != EAGAIN) return false;
            }
        }
    }
    return true;
}

}  // namespace rt
