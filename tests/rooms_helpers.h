// Helpers shared by the room tests: peers that have said hello, creating and joining
// rooms, and expected lines that name room codes drawn at random.
#pragma once

#include <gtest/gtest.h>

#include <map>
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

// Waits until the console holds the text at least `count` times.
inline bool waitCount(qt::Server& server, const std::string& text, size_t count, int timeoutMs = 3000) {
    uint64_t deadline = qt::nowMs() + uint64_t(timeoutMs);
    while (server.countConsole(text) < count) {
        if (qt::nowMs() >= deadline) return false;
        server.waitConsole("\x01", 10);  // a bounded pause that keeps reading the console
    }
    return true;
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

}  // namespace rt
