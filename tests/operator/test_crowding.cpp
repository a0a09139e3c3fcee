// A crowd of addresses against the real server: a newcomer still gets in when the
// slots are full, a room's password holds against guesses without locking friends out, one
// address hosts only its share of rooms and relay rooms, and a server out of
// descriptors refuses newcomers instead of turning on its listener. Every address is a
// loopback source address of its own (127.0.0.0/8 is all loopback).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rooms/room_guards.h"
#include "server/slots.h"
#include "tests/support/harness.h"
#include "tests/support/rooms.h"

namespace {

using json = nlohmann::json;
using rt::lineOf;
using ClientPtr = std::unique_ptr<qt::Client>;

const std::string FULL = R"({"msg":"the server is full","t":"error"})";
const std::string MAKING_ROOM = R"({"msg":"the server is full -- making room for another player","t":"error"})";
const std::string ROOM_GUARD =
    R"({"code":"password","msg":"too many wrong passwords for this room -- try again in 60 minutes","t":"error"})";
const std::string WRONG = R"({"code":"password","msg":"wrong password","t":"error"})";
const std::string TOO_MANY_ROOMS = R"({"msg":"too many rooms","t":"error"})";
const std::string RELAY_FULL =
    R"({"code":"relay_full","msg":"the server already carries as many rooms as it can -- choose another connection method","t":"error"})";

std::string source(int block, int n) { return "127.0." + std::to_string(block) + "." + std::to_string(n); }

bool welcomed(qt::Client& client, const std::string& name = "player") {
    return client.connected() && client.hello(name).find("\"t\":\"welcome\"") != std::string::npos;
}

ClientPtr greetedFrom(qt::Server& server, const std::string& address, const std::string& name = "player") {
    auto client = std::make_unique<qt::Client>(server.port, address.c_str());
    EXPECT_TRUE(welcomed(*client, name)) << address;
    return client;
}

// ---- making room when every slot is taken ----

TEST(MakingRoom, AnIdleConnectionOfTheAddressThatHoldsMostGivesWay) {
    qt::Server server;
    std::vector<ClientPtr> idle;
    for (int a = 1; a <= 7; ++a)
        for (int k = 0; k < 23 && idle.size() < 160; ++k) idle.push_back(greetedFrom(server, source(20, a)));
    // The 161st comes from an address that holds 20 already: it makes no room.
    qt::Client crowd(server.port, source(20, 7).c_str());
    std::vector<std::string> lines;
    EXPECT_TRUE(crowd.closedWithin(3000, &lines));
    EXPECT_EQ(lines, std::vector<std::string>{FULL});

    // A newcomer from an address of its own: the idlest connection of an address with
    // 23 goes (the first one opened) and is told why.
    qt::Client newcomer(server.port, "127.0.21.1");
    EXPECT_TRUE(welcomed(newcomer, "Nia"));
    lines.clear();
    EXPECT_TRUE(idle[0]->closedWithin(3000, &lines));
    EXPECT_EQ(lines, std::vector<std::string>{MAKING_ROOM});
    EXPECT_TRUE(server.waitConsole("  !! the server is full -- making room for another player\n"));
    EXPECT_EQ(server.countConsole("making room"), 1u);
    // Every other idle connection is still served.
    for (size_t i : {size_t(1), size_t(100), size_t(159)}) {
        idle[i]->send("{\"t\":\"ping\"}\n");
        EXPECT_EQ(lineOf(*idle[i]), R"({"t":"pong"})") << i;
    }
}

TEST(MakingRoom, TheOldestSilentConnectionGivesWayFirstButOnePlayerPerAddressIsKept) {
    for (bool greeted : {false, true}) {
        SCOPED_TRACE(greeted ? "one greeted player per address" : "one silent connection per address");
        qt::Server server;
        std::vector<ClientPtr> held;
        for (int i = 0; i < 160; ++i) {
            std::string address = "127.0." + std::to_string(30 + i / 200) + "." + std::to_string(1 + i % 200);
            held.push_back(std::make_unique<qt::Client>(server.port, address.c_str()));
            if (greeted) {
                EXPECT_TRUE(welcomed(*held.back())) << i;
            } else if (i % 8 == 7) {
                EXPECT_TRUE(server.waitCount("connection from ", size_t(i) + 1));
            }
        }
        qt::Client newcomer(server.port, "127.0.40.1");
        if (greeted) {
            std::vector<std::string> lines;
            EXPECT_TRUE(newcomer.closedWithin(3000, &lines));
            EXPECT_EQ(lines, std::vector<std::string>{FULL});
            EXPECT_EQ(server.countConsole("making room"), 0u);
            continue;
        }
        EXPECT_TRUE(welcomed(newcomer, "Nia"));
        std::vector<std::string> lines;
        EXPECT_TRUE(held[0]->closedWithin(3000, &lines));
        EXPECT_EQ(lines, std::vector<std::string>{MAKING_ROOM});
        EXPECT_TRUE(held[1]->quietFor(100));
    }
}

// ---- the guard of each room ----

TEST(RoomPasswordGuard, WrongPasswordsHoldUpOnlyTheAddressThatGaveThemAndOnlyAtThatRoom) {
    qt::Server server;
    qt::Client host(server.port, "127.0.50.1");
    host.hello("Host");
    std::string code = rt::create(host, {{"name", "pin"}, {"pw", "2468"}});
    qt::Client otherHost(server.port, "127.0.50.2");
    otherHost.hello("Other");
    std::string otherCode = rt::create(otherHost, {{"name", "other"}, {"pw", "1357"}});

    // A player who mistypes twice still gets in.
    qt::Client typist(server.port, "127.0.50.3");
    typist.hello("Typist");
    for (const char* typo : {"2486", "2469"}) {
        typist.sendLine({{"t", "join"}, {"room", code}, {"pw", typo}});
        EXPECT_EQ(lineOf(typist), WRONG);
    }
    rt::join(typist, code, {&host}, {{"pw", "2468"}});

    // One address's sixth wrong password drops its connection and blocks that address
    // at that room; its 30 tries after it are refused uncompared, and do not drop it.
    qt::Client guesser(server.port, "127.0.51.1");
    guesser.hello("Guess");
    for (int g = 0; g < 6; ++g) {
        guesser.sendLine({{"t", "join"}, {"room", code}, {"pw", std::to_string(1000 + g)}});
        EXPECT_EQ(lineOf(guesser), WRONG) << g;
    }
    EXPECT_TRUE(guesser.closedWithin());
    EXPECT_TRUE(server.waitConsole("room " + code +
                                   ": wrong passwords from 127.0.51.1 -- its joins with a password refused for 60 min\n"));
    qt::Client again(server.port, "127.0.51.1");
    again.hello("Again");
    for (int g = 0; g < 30; ++g) {
        again.sendLine({{"t", "join"}, {"room", code}, {"pw", std::to_string(2000 + g)}});
        EXPECT_EQ(lineOf(again), ROOM_GUARD) << g;
    }
    again.sendLine({{"t", "join"}, {"room", code}, {"pw", "2468"}});
    EXPECT_EQ(lineOf(again), ROOM_GUARD);
    EXPECT_EQ(server.countConsole("' gave a wrong password ("), 8u);

    // A friend on any other address with the right password is never refused, and the
    // guesser's own joins to another room are still compared.
    qt::Client friendly(server.port, "127.0.52.1");
    friendly.hello("Friend");
    rt::join(friendly, code, {&host, &typist}, {{"pw", "2468"}});
    rt::join(again, otherCode, {&otherHost}, {{"pw", "1357"}});
}

// ---- rooms per address ----

TEST(RoomsPerAddress, FourRoomsAndTwoRelayRoomsPerAddressUnlessTheCapIsOff) {
    for (bool capped : {true, false}) {
        SCOPED_TRACE(capped ? "default limits" : "--max-per-address 0");
        qt::Server server(capped ? std::vector<std::string>{} : std::vector<std::string>{"--max-per-address", "0"});
        std::vector<ClientPtr> hosts;
        auto createFrom = [&](const std::string& address, json request) {
            hosts.push_back(greetedFrom(server, address, rt::numbered("H", int(hosts.size()))));
            request["t"] = "create";
            request["name"] = rt::numbered("room ", int(hosts.size()));
            hosts.back()->sendLine(request);
            return lineOf(*hosts.back());
        };
        for (int i = 0; i < ROOMS_PER_ADDRESS; ++i)
            EXPECT_NE(createFrom("127.0.60.1", json::object()).find("\"t\":\"joined\""), std::string::npos) << i;
        std::string fifth = createFrom("127.0.60.1", json::object());
        if (capped) EXPECT_EQ(fifth, TOO_MANY_ROOMS);
        else EXPECT_NE(fifth.find("\"t\":\"joined\""), std::string::npos);
        EXPECT_NE(createFrom("127.0.60.2", json::object()).find("\"t\":\"joined\""), std::string::npos);

        for (int i = 0; i < RELAY_ROOMS_PER_ADDRESS; ++i)
            EXPECT_NE(createFrom("127.0.61.1", {{"tr", "relay"}}).find("\"tr\":\"relay\""), std::string::npos) << i;
        std::string third = createFrom("127.0.61.1", {{"tr", "relay"}});
        if (capped) {
            EXPECT_EQ(third, RELAY_FULL);
            EXPECT_TRUE(server.waitConsole("wanted a relay room but 127.0.61.1 already hosts 2 -- refused\n"));
        } else {
            EXPECT_NE(third.find("\"tr\":\"relay\""), std::string::npos);
        }
        EXPECT_NE(createFrom("127.0.61.2", {{"tr", "relay"}}).find("\"tr\":\"relay\""), std::string::npos);
    }
}

// ---- descriptors ----

// The first bytes answered to `request`, or "" after a second.
std::string answer(int fd, const std::string& request) {
    if (fd < 0 || send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return "";
    pollfd p{fd, POLLIN, 0};
    char bytes[64] = {};
    if (poll(&p, 1, 1000) <= 0) return "";
    ssize_t n = recv(fd, bytes, sizeof bytes - 1, 0);
    return n > 0 ? std::string(bytes, size_t(n)) : "";
}

qt::ServerOptions limitedTo(rlim_t soft, rlim_t hard, std::vector<std::string> args) {
    qt::ServerOptions options;
    options.args = std::move(args);
    options.beforeExec = [soft, hard] {
        rlimit limit{soft, hard};
        setrlimit(RLIMIT_NOFILE, &limit);
    };
    return options;
}

TEST(Descriptors, TheSoftLimitIsRaisedWithinTheHardOne) {
    qt::Server server(limitedTo(64, 4096, {}));
    std::string limits = qt::readFile("/proc/" + std::to_string(server.pid) + "/limits");
    EXPECT_NE(limits.find("Max open files            1024                 4096"), std::string::npos) << limits;
    EXPECT_EQ(server.countConsole("descriptor limit"), 0u);
}

TEST(Descriptors, OutOfDescriptorsNewcomersAreRefusedAndTheOperatorsToolsStillAnswer) {
    std::string dir = qt::makeTempDir();
    uint16_t metricsPort = qt::freePort();
    qt::Server server(limitedTo(64, 64, {"--max-per-address", "0", "--metrics-port", std::to_string(metricsPort),
                                         "--admin-socket", dir + "/admin.sock"}));
    EXPECT_TRUE(server.waitConsole("!! the descriptor limit is 64, below the 404 the tables can use -- past it new "
                                   "connections are told the server is full\n"));
    std::vector<ClientPtr> players;
    int refused = 0;
    for (int i = 0; i < 69; ++i) {
        players.push_back(std::make_unique<qt::Client>(server.port));
        std::string first = players.back()->hello();
        if (first == FULL) ++refused;
        else EXPECT_NE(first.find("\"t\":\"welcome\""), std::string::npos) << i << first;
    }
    EXPECT_GT(refused, 0);
    EXPECT_TRUE(server.waitConsole("!! out of descriptors (limit 64) -- 1 new connection(s) told the server is full\n"));
    EXPECT_EQ(server.countConsole("!! out of descriptors"), 1u);  // one line in any 10 s

    // The operator's tools find the descriptors kept for them.
    {
        qt::Client scrape(metricsPort);
        EXPECT_EQ(answer(scrape.fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
    }
    int admin = qt::connectUnix(dir + "/admin.sock");
    EXPECT_EQ(answer(admin, "{\"t\":\"players\"}\n").substr(0, 12), "{\"players\":[");
    if (admin >= 0) close(admin);

    // Idle scrapers take the descriptors kept back: accept itself fails now, and the
    // newcomer is still told, on the spare descriptor.
    std::vector<ClientPtr> scrapers;
    for (int i = 0; i < 12; ++i) scrapers.push_back(std::make_unique<qt::Client>(metricsPort));
    usleep(300000);
    {
        qt::Client refusedToo(server.port);
        std::vector<std::string> lines;
        EXPECT_TRUE(refusedToo.closedWithin(3000, &lines));
        EXPECT_EQ(lines, std::vector<std::string>{FULL});
    }
    players[1]->send("{\"t\":\"ping\"}\n");
    EXPECT_EQ(lineOf(*players[1]), R"({"t":"pong"})");
    scrapers.clear();

    // A player who leaves frees a descriptor for the next.
    players[0]->close();
    ASSERT_TRUE(server.waitConsole("peer 'player' (127.0.0.1) disconnected"));
    qt::Client next(server.port);
    EXPECT_TRUE(welcomed(next));

    // Every refusal is counted: those after the first line come in a later one, at
    // the latest when the server stops.
    EXPECT_EQ(server.stop(), 0);
    std::string console = server.console();
    const std::string head = "!! out of descriptors (limit 64) -- ";
    const std::string tail = " new connection(s) told the server is full\n";
    int counted = 0, lines = 0;
    for (size_t at = console.find(head); at != std::string::npos; at = console.find(head, at + 1)) {
        size_t number = at + head.size();
        size_t end = console.find_first_not_of("0123456789", number);
        if (end == number || end == std::string::npos || console.compare(end, tail.size(), tail) != 0) continue;
        counted += std::stoi(console.substr(number, end - number));
        ++lines;
    }
    EXPECT_EQ(counted, refused + 1) << console;
    EXPECT_GE(lines, 2) << console;
    EXPECT_EQ(server.countConsole("connection(s) refused in the last 10 s"), 0u) << console;  // told by its own line
    players.clear();
    qt::removeTree(dir);
}

// When accept itself fails for lack of descriptors, each listener takes the newcomer
// on the spare descriptor and tells it in its own protocol, or rests a moment; none
// turns on a connection it cannot accept, and one console line covers them all.
TEST(Descriptors, EveryListenerRefusesOnTheSpareWhenAcceptFails) {
    std::string dir = qt::makeTempDir();
    uint16_t metricsPort = qt::freePort();
    qt::Server server(limitedTo(64, 64, {"--max-per-address", "0", "--metrics-port", std::to_string(metricsPort),
                                         "--admin-socket", dir + "/admin.sock"}));
    std::vector<ClientPtr> players, scrapers;
    for (int i = 0; i < 60; ++i) {
        players.push_back(std::make_unique<qt::Client>(server.port));
        players.back()->hello();
    }
    // Idle scrapers from addresses of their own hold every descriptor left.
    for (int i = 0; i < 14; ++i) {
        std::string source = "127.0.4." + std::to_string(i + 1);
        scrapers.push_back(std::make_unique<qt::Client>(metricsPort, source.c_str()));
    }
    usleep(300000);
    struct Case {
        const char* listener;
        std::function<int()> connect;
        std::string request;
        std::string answer;  // the start of what the newcomer is told before the close
    } cases[] = {
        {"admin socket", [&] { return qt::connectUnix(dir + "/admin.sock"); }, "{\"t\":\"players\"}\n",
         R"({"msg":"the server is out of descriptors -- try again in a moment","t":"error"})"},
        {"metrics endpoint", [&] { return qt::connectLoopback(metricsPort, 0, 0, "127.0.5.1"); },
         "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 503 Service Unavailable\r\n"},
        {"players' listener", [&] { return qt::connectLoopback(server.port); }, "", FULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listener);
        int fd = c.connect();
        ASSERT_GE(fd, 0);
        std::string told;
        pollfd p{fd, POLLIN, 0};
        char bytes[256];
        for (int reads = 0; reads < 8 && poll(&p, 1, 2000) > 0; ++reads) {
            ssize_t n = recv(fd, bytes, sizeof bytes, 0);
            if (n <= 0) break;
            told.append(bytes, size_t(n));
        }
        close(fd);
        EXPECT_EQ(told.substr(0, c.answer.size()), c.answer) << told;
    }
    EXPECT_EQ(server.countConsole("!! out of descriptors"), 1u);  // one line in any 10 s, for every listener
    // The loop did not turn on the listeners: the players in it are served at once.
    players[1]->send("{\"t\":\"ping\"}\n");
    EXPECT_EQ(lineOf(*players[1]), R"({"t":"pong"})");
    scrapers.clear();
    players.clear();
    qt::removeTree(dir);
}

}  // namespace
