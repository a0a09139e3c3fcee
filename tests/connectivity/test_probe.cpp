// Reachability probe: the pure time and address rules, the probe table in process,
// and the "reach" results of the real server against loopback game ports.
#include <gtest/gtest.h>

#include <string>

#include "connectivity/addresses.h"
#include "connectivity/net_peers.h"
#include "connectivity/probe.h"
#include "server/config.h"
#include "server/console.h"
#include "server/event_loop.h"
#include "server/slots.h"
#include "tests/support/harness.h"
#include "tests/support/probe_peers.h"

using probe_peers::DroppingPort;
using probe_peers::OpenPort;
using probe_peers::RefusingPort;

namespace {

std::string reachLine(bool ok, uint16_t port) {
    return std::string(R"({"addr":"127.0.0.1","ok":)") + (ok ? "true" : "false") +
           ",\"port\":" + std::to_string(port) + R"(,"t":"reach"})";
}

}  // namespace

// ---- pure rules ----

TEST(ProbeRules, AddressesSkippedWithoutProbeAll) {
    struct Case {
        const char* address;
        bool skipped;
    };
    const Case cases[] = {
        {"203.0.113.7", false},   {"100.64.0.1", false},    {"8.8.8.8", false},
        {"0.1.2.3", true},        {"10.0.0.1", true},       {"127.0.0.1", true},
        {"127.255.255.254", true}, {"172.15.255.255", false}, {"172.16.0.0", true},
        {"172.31.255.255", true}, {"172.32.0.0", false},    {"192.168.1.20", true},
        {"192.169.0.1", false},   {"169.254.10.1", true},   {"169.255.0.1", false},
        {"", true},               {"not an address", true}, {"1.2.3", true},
    };
    for (const Case& c : cases) EXPECT_EQ(probeSkipsAddress(c.address), c.skipped) << c.address;
}

TEST(ProbeRules, ReachRequestsNeedMoreThanEightSecondsBetween) {
    struct Case {
        uint64_t now, last;
        bool accepted;
    };
    const Case cases[] = {
        {100000, 92000, true},  {100000, 92001, false}, {100000, 95000, false},
        {100000, 100000, false}, {500000, 100000, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(reachRequestSpaced(c.now, c.last), c.accepted) << c.now << " after " << c.last;
}

TEST(ProbeRules, TwoAttemptsThenTheProbeEnds) {
    ReachProbe probe;
    probe.retriesLeft = 1;
    EXPECT_TRUE(retryAfter(probe, 10000, PROBE_WAIT_AFTER_REFUSAL));
    EXPECT_EQ(probe.nextAttemptMs, 12500u);
    EXPECT_FALSE(attemptDue(probe, 12499));
    EXPECT_TRUE(attemptDue(probe, 12500));
    EXPECT_FALSE(retryAfter(probe, 20000, PROBE_WAIT_AFTER_TIMEOUT));
    EXPECT_EQ(probe.nextAttemptMs, 12500u);  // no third attempt is scheduled
}

TEST(ProbeRules, AnAttemptTimesOutOnlyAfterItsDeadline) {
    ReachProbe probe;
    probe.deadlineMs = 14000;
    EXPECT_FALSE(attemptTimedOut(probe, 13999));
    EXPECT_FALSE(attemptTimedOut(probe, 14000));
    EXPECT_TRUE(attemptTimedOut(probe, 14001));
}

TEST(ProbeRules, SteamIdsAreOneToTwentyDigits) {
    EXPECT_TRUE(isSteamDigits("7"));
    EXPECT_TRUE(isSteamDigits("76561198000000000"));
    EXPECT_TRUE(isSteamDigits(std::string(20, '9')));
    EXPECT_FALSE(isSteamDigits(""));
    EXPECT_FALSE(isSteamDigits(std::string(21, '9')));
    EXPECT_FALSE(isSteamDigits("1234a"));
    EXPECT_FALSE(isSteamDigits("-123"));
    EXPECT_FALSE(isSteamDigits("12 34"));
}

// ---- the probe table, in process (no timers run against other hosts) ----

class ProbeTable : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        freeAllProbes();
        for (ClientSlot& slot : slots) resetSlot(slot);
        config = ServerConfig{};
    }
    // An accepted connection with the serial the test names.
    static void occupy(int index, const char* address, int serial) {
        occupySlot(index, -1, address).serial = serial;
    }
    static int queued() {
        int count = 0;
        for (const ReachProbe& probe : reachProbes) count += probe.inUse ? 1 : 0;
        return count;
    }
};

TEST_F(ProbeTable, QueuesAWaitingProbeWithOneRetry) {
    occupy(3, "203.0.113.7", 41);
    uint64_t before = monotonicMs();
    requestProbe(3, PROBE_DELAY_AFTER_CREATE);
    const ReachProbe& probe = reachProbes[0];
    ASSERT_TRUE(probe.inUse);
    EXPECT_EQ(probe.slot, 3);
    EXPECT_EQ(probe.serial, 41);
    EXPECT_EQ(probe.socket, -1);
    EXPECT_EQ(probe.retriesLeft, 1);
    EXPECT_GE(probe.nextAttemptMs, before + 1500);
    EXPECT_LE(probe.nextAttemptMs, monotonicMs() + 1500);
    EXPECT_EQ(netPeers[3].probeCount, 1);
}

TEST_F(ProbeTable, PrivateHostsNeedProbeAll) {
    occupy(0, "192.168.1.20", 1);
    requestProbe(0, 300);
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(netPeers[0].probeCount, 0);
    config.probeAll = true;
    requestProbe(0, 300);
    EXPECT_EQ(queued(), 1);
}

TEST_F(ProbeTable, OneProbePerConnectionAtATimeAndFourteenInAll) {
    occupy(0, "203.0.113.7", 1);
    requestProbe(0, 300);
    requestProbe(0, 300);
    EXPECT_EQ(queued(), 1);
    EXPECT_EQ(netPeers[0].probeCount, 1);
    for (int i = 1; i < 20; ++i) {
        freeAllProbes();
        requestProbe(0, 300);
    }
    EXPECT_EQ(netPeers[0].probeCount, 14);
    freeAllProbes();
    requestProbe(0, 300);
    EXPECT_EQ(queued(), 0);
}

TEST_F(ProbeTable, SixteenProbesServerWide) {
    for (int i = 0; i < 17; ++i) {
        occupy(i, "203.0.113.7", i + 1);
        requestProbe(i, 300);
    }
    EXPECT_EQ(queued(), 16);
    EXPECT_EQ(netPeers[16].probeCount, 0);
}

TEST_F(ProbeTable, AProbeOfAClosedConnectionIsDroppedSilently) {
    occupy(5, "203.0.113.7", 9);
    requestProbe(5, 100000);  // far in the future: the timers never dial
    slots[5].serial = 10;     // the slot now holds another connection
    runProbeTimers();
    EXPECT_EQ(queued(), 0);
}

// A probe socket opened by the timers can take the number of a socket closed in the
// same turn; the wait's report for the closed socket must not count as a connection,
// while a report for the probe's own socket does.
TEST_F(ProbeTable, ReadinessOfAReusedDescriptorIsNotTakenForAConnection) {
    DroppingPort dropping;
    ASSERT_TRUE(dropping.drops(300)) << "the kernel completed a handshake on a full queue";
    config.probeAll = true;
    int sink[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sink), 0);
    occupy(0, "127.0.0.1", 1);
    slots[0].fd = sink[0];
    netPeers[0].gamePort = dropping.port;
    requestProbe(0, 0);

    int reused = socket(AF_INET, SOCK_STREAM, 0);  // the lowest free number: the probe takes it next
    ASSERT_TRUE(watchDescriptor(reused, IO_WRITE, [](int, uint32_t, intptr_t) {}, 0));
    uint64_t stale = watchToken(reused);  // what a wait reported for the socket then
    unwatchDescriptor(reused);
    close(reused);
    runProbeTimers();
    ASSERT_EQ(reachProbes[0].socket, reused);
    serveWatchToken(stale, IO_WRITE);
    EXPECT_TRUE(reachProbes[0].inUse);
    EXPECT_EQ(netPeers[0].reachState, 0);

    // A report for the probe's own socket is judged (and believed).
    uint64_t own = watchToken(reused);
    ASSERT_NE(own, stale);
    serveWatchToken(own, IO_WRITE);
    EXPECT_FALSE(reachProbes[0].inUse);
    EXPECT_EQ(netPeers[0].reachState, 1);

    freeAllProbes();
    close(sink[0]);
    close(sink[1]);
    slots[0].fd = -1;
}

// ---- the real server ----

TEST(Probe, ReachOnAnOpenPortSaysOpen) {
    qt::Server server({"--probe-all"});
    OpenPort game;
    qt::Client host(server.port);
    host.hello("host", game.port);
    uint64_t sent = qt::nowMs();
    host.sendLine({{"t", "reach"}});
    auto line = host.line(3000);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, reachLine(true, game.port));
    EXPECT_GE(qt::nowMs() - sent, PROBE_DELAY_AFTER_REACH);
    EXPECT_TRUE(server.waitConsole("  reach: 127.0.0.1:" + std::to_string(game.port) + " is open from outside"));
}

TEST(Probe, ARefusingPortIsTriedTwiceThenNotReachable) {
    qt::Server server({"--probe-all"});
    RefusingPort game;
    qt::Client host(server.port);
    host.hello("host", game.port);
    uint64_t sent = qt::nowMs();
    host.sendLine({{"t", "reach"}});
    auto line = host.line(6000);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, reachLine(false, game.port));
    // One attempt alone would have answered after 300 ms; the second comes 2500 later.
    EXPECT_GE(qt::nowMs() - sent, PROBE_DELAY_AFTER_REACH + PROBE_WAIT_AFTER_REFUSAL);
    EXPECT_TRUE(server.waitConsole("  reach: 127.0.0.1:" + std::to_string(game.port) +
                                   " is NOT reachable from outside"));
}

// The one slow test: it waits for two real 4-second attempt time-outs.
TEST(Probe, APortThatDropsAttemptsTimesOutTwice) {
    DroppingPort game;
    ASSERT_TRUE(game.drops(300)) << "the kernel completed a handshake on a full queue";
    qt::Server server({"--probe-all"});
    qt::Client host(server.port);
    host.hello("host", game.port);
    uint64_t sent = qt::nowMs();
    host.sendLine({{"t", "reach"}});
    auto line = host.line(13000);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, reachLine(false, game.port));
    EXPECT_GE(qt::nowMs() - sent,
              PROBE_DELAY_AFTER_REACH + 2 * PROBE_ATTEMPT_TIMEOUT + PROBE_WAIT_AFTER_TIMEOUT);
}

TEST(Probe, LoopbackHostsAreNotProbedWithoutProbeAll) {
    qt::Server server;
    OpenPort game;
    qt::Client host(server.port);
    host.hello("host", game.port);
    host.sendLine({{"t", "reach"}});
    EXPECT_TRUE(host.quietFor(1500));
    EXPECT_EQ(server.countConsole("reach:"), 0u);
}

TEST(Probe, ASecondReachWithinEightSecondsIsIgnored) {
    qt::Server server({"--probe-all"});
    OpenPort game;
    qt::Client host(server.port);
    host.hello("host", game.port);
    host.sendLine({{"t", "reach"}});
    ASSERT_EQ(host.line(3000).value_or(""), reachLine(true, game.port));
    host.sendLine({{"t", "reach"}});
    EXPECT_TRUE(host.quietFor(1500));
    host.sendLine({{"t", "ping"}});  // the connection is served as usual
    EXPECT_EQ(host.line(2000).value_or(""), R"({"t":"pong"})");
}

// ---- probes of room hosts ----

namespace {

// Creates a room for `host` and lets `joiner` (when given) join it; returns the code.
// Every greeting and state message of that is read, so the next line is fresh.
std::string openRoom(qt::Client& host, qt::Client* joiner, const qt::json& extra = qt::json::object()) {
    qt::json create = {{"t", "create"}, {"name", "probe room"}};
    create.update(extra);
    host.sendLine(create);
    auto joined = host.message();
    if (!joined || (*joined)["t"] != "joined") return "";
    host.message();  // the state with event "create"
    std::string code = (*joined)["id"];
    if (joiner) {
        joiner->sendLine({{"t", "join"}, {"room", code}});
        joiner->message();  // joined
        joiner->message();  // the state with event "join"
        host.message();
    }
    return code;
}

}  // namespace

TEST(ProbeOfHost, CreatingARoomProbesAfterOneAndAHalfSeconds) {
    qt::Server server({"--probe-all"});
    OpenPort game;
    qt::Client host(server.port);
    host.hello("host", game.port);
    uint64_t created = qt::nowMs();
    ASSERT_FALSE(openRoom(host, nullptr).empty());
    auto line = host.line(4000);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, reachLine(true, game.port));
    EXPECT_GE(qt::nowMs() - created, PROBE_DELAY_AFTER_CREATE);
    // Without a Steam id nobody is told again.
    EXPECT_TRUE(host.quietFor(300));
}

TEST(ProbeOfHost, AJoinersReachIsIgnored) {
    qt::Server server({"--probe-all"});
    OpenPort hostGame, joinerGame;
    qt::Client host(server.port), joiner(server.port);
    host.hello("host", hostGame.port);
    joiner.hello("joiner", joinerGame.port);
    ASSERT_FALSE(openRoom(host, &joiner).empty());
    joiner.sendLine({{"t", "reach"}});
    EXPECT_EQ(host.line(4000).value_or(""), reachLine(true, hostGame.port));
    EXPECT_TRUE(joiner.quietFor(1000));
    EXPECT_EQ(server.countConsole("reach: 127.0.0.1:" + std::to_string(joinerGame.port)), 0u);
}

TEST(ProbeOfHost, AHostWithASteamIdHasItsRoomToldTheResult) {
    qt::Server server({"--probe-all"});
    RefusingPort game;
    qt::Client host(server.port), joiner(server.port);
    host.hello("host", game.port);
    joiner.hello("joiner", 27600);
    ASSERT_FALSE(openRoom(host, &joiner, {{"steam", "76561198000000001"}}).empty());

    EXPECT_EQ(host.line(7000).value_or(""), reachLine(false, game.port));
    for (qt::Client* member : {&host, &joiner}) {
        auto state = member->message(2000);
        ASSERT_TRUE(state);
        EXPECT_EQ((*state)["t"], "room");
        EXPECT_FALSE(state->contains("event"));
        EXPECT_FALSE(state->contains("who"));
        EXPECT_EQ((*state)["hsteam"], "76561198000000001");
        EXPECT_EQ((*state)["hreach"], 2);
    }
}
