// Players' paths end to end across the network lab: two home routers that masquerade
// their LANs, a public segment with the server, a player with a public address and a
// sender far away. Stand-in games listen on their game ports, and joiners dial exactly
// the address and port the server told them.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>

#include "tests/support/harness.h"
#include "tests/support/netlab.h"
#include "tests/support/rooms.h"
#include "tests/support/upgrade.h"

namespace {

using namespace qt::lab;
using json = nlohmann::json;
using rt::awaitType;

const uint16_t GAME_PORT = 27600;
const uint16_t DISCOVERY_PORT = 27701;
// The server's address on the public segment. Every player outside its own machine dials this one,
// also those behind the routers.
const char* const SERVER = NODE_ADDRESS[NODE_SERVER];
// Printed when no "reach" came in time; it explains why the wait for a refused probe must be
// longer than the 2500 ms between the attempts.
const char* const PROBE_WAIT_NOTE = "a refused probe answers after two attempts 2500 ms apart";

// A host's game: listens on its game port inside its machine.
struct Game {
    // Owned by this object and closed in its destructor; a negative value means that there is
    // nothing to close.
    int listener;
    Game(const Lab& lab, Node node, uint16_t port) : listener(lab.listen(node, port)) {}
    ~Game() {
        if (listener >= 0) close(listener);
    }
    // A copy would close the same descriptor a second time, by then perhaps somebody else's.
    Game(const Game&) = delete;
    Game& operator=(const Game&) = delete;

    // True when no connection waits to be accepted.
    bool idle() const {
        // A listening socket is readable while a finished connection waits in its queue. With a
        // timeout of 0 poll only looks: 0 means nothing waits, and an error does not count as
        // idle.
        pollfd p{listener, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }
};

class NetworkLab : public ::testing::Test {
protected:
    // One lab serves all tests of the suite, so whatever a test changes in the network is still
    // there for the next one. SetUp therefore clears the port forwards; servers, games and clients
    // belong to the tests and end with them.
    static Lab* lab;

    static void SetUpTestSuite() { lab = new Lab; }
    static void TearDownTestSuite() {
        delete lab;
        lab = nullptr;
    }

    void SetUp() override {
        // Two different outcomes: a machine that cannot run the lab skips the test, while a lab
        // that should have worked and did not is a failure. Both leave SetUp early, and the test
        // body does not run.
        if (!lab->skipReason.empty()) GTEST_SKIP() << "network lab skipped: " << lab->skipReason;
        ASSERT_TRUE(lab->failure.empty()) << "the network lab could not be built: " << lab->failure;
        ASSERT_TRUE(lab->clearPortForwards());
    }

    // The caller owns the server, which ends with the returned pointer at the end of the test.
    std::unique_ptr<qt::Server> server(Node node, std::vector<std::string> args = {}) {
        return lab->startServer(node, std::move(args));
    }

    // A player's signaling connection that has said hello.
    static std::unique_ptr<qt::Client> greeted(Node node, const std::string& address, uint16_t port,
                                               const std::string& name, int gamePort = GAME_PORT) {
        auto client = lab->client(node, address, port);
        // Gives null when the connection fails and also when the answer to hello is not a welcome.
        // A function that returns a value cannot ASSERT, so each caller has to check the pointer
        // before using it.
        if (client && client->hello(name, gamePort).find(R"("t":"welcome")") == std::string::npos)
            client.reset();
        return client;
    }

    // Sends "create" or "join" and returns the "joined" reply, or an empty object.
    static json enter(qt::Client& player, const json& request) {
        player.sendLine(request);
        // With an empty object the callers' value() calls give their defaults, so a missing reply
        // shows as a failed comparison and not as an exception.
        return awaitType(player, "joined").value_or(json::object());
    }

    // The joiner's game dials address:port and the two games say a line each. Returns
    // the address the host's game saw the joiner come from, or what went wrong.
    static std::string meet(Node joiner, const std::string& address, uint16_t port, Game& host) {
        int error = 0;
        // The kernel completes the connection as soon as it is in the listener's queue, before
        // anyone accepts it. That is why a single thread can play both games, dialling first and
        // accepting afterwards.
        int fd = lab->connect(joiner, address, port, &error);
        // The reason becomes part of the result, so a test can demand one certain failure, such as
        // a refused connection.
        if (fd < 0) return std::string("dial failed: ") + strerror(error);
        std::string outcome = "the host's game never heard the joiner";
        const char hello[] = "hello host\n";
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the
        // whole test program. The length leaves out the string's terminating zero.
        send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL);
        // A probe's connection may wait before ours; it has ended and says nothing.
        for (int attempt = 0; attempt < 4; ++attempt) {
            std::string peer;
            int game = acceptWithin(host.listener, 3000, &peer);
            if (game < 0) break;
            // Only the joiner's game says this line. A connection that ends without it was a
            // probe, and the loop takes the next one.
            bool ours = readLine(game, 3000) == "hello host";
            if (ours) {
                const char answer[] = "hello joiner\n";
                send(game, answer, sizeof answer - 1, MSG_NOSIGNAL);
                // The address is returned only after both directions have worked, so comparing it
                // also proves the answer's way back.
                outcome = readLine(fd, 3000) == "hello joiner" ? peer : "the joiner's game got no answer";
            }
            close(game);
            if (ours) break;
        }
        close(fd);
        return outcome;
    }

    // The next "room" message whose "hreach" has this value, skipping others.
    static bool awaitHostReach(qt::Client& member, int value) {
        for (int i = 0; i < 8; ++i) {
            auto room = awaitType(member, "room", 8000);
            if (!room) return false;
            // The tests see 0 before a probe has a result, 1 when the host was reached and 2 when
            // it was not. The default of -1 is none of these, so a message without the field is
            // passed over.
            if (room->value("hreach", -1) == value) return true;
        }
        return false;
    }

    static std::string hereReply(uint16_t port, const std::string& rooms = "[]") {
        // The exact reply with its keys in sorted order; for port 4000 and no rooms it is
        // {"port":4000,"rooms":[],"t":"here"}.
        return R"({"port":)" + std::to_string(port) + R"(,"rooms":)" + rooms + R"(,"t":"here"})";
    }
};

Lab* NetworkLab::lab = nullptr;

TEST_F(NetworkLab, JoinerBehindTheSameRouterDialsTheHostsLanAddress) {
    auto srv = server(NODE_SERVER);
    Game game(*lab, NODE_PLAYER_A1, GAME_PORT);
    auto host = greeted(NODE_PLAYER_A1, SERVER, srv->port, "anna");
    ASSERT_TRUE(host);
    // "lan" carries the player's own addresses, which the server cannot see through the router.
    json created = enter(*host, {{"t", "create"}, {"name", "anna's room"}, {"lan", {"192.168.1.10"}}});
    // The server sees router A's public address, not the player's own.
    EXPECT_EQ(created.value("addr", ""), "203.0.113.2");

    auto joiner = greeted(NODE_PLAYER_A2, SERVER, srv->port, "ben");
    ASSERT_TRUE(joiner);
    // Both players reach the server from router A's address, so it takes them to share a LAN: the
    // joiner gets the host's LAN address first and the public one as an alternative.
    json joined = enter(*joiner, {{"t", "join"}, {"room", created.value("id", "")}, {"lan", {"192.168.1.11"}}});
    EXPECT_EQ(joined.value("addr", ""), "192.168.1.10");
    EXPECT_EQ(joined.value("alts", json()), json::array({"203.0.113.2"}));
    EXPECT_EQ(joined.value("port", 0), GAME_PORT);

    // The host sees the joiner's own LAN address, so the connection went straight across the LAN
    // and was not rewritten by the router.
    EXPECT_EQ(meet(NODE_PLAYER_A2, joined.value("addr", ""), joined.value("port", 0), game), "192.168.1.11");
}

TEST_F(NetworkLab, JoinerBehindAnotherRouterReachesTheHostOnlyThroughAPortForward) {
    auto srv = server(NODE_SERVER);
    Game game(*lab, NODE_PLAYER_A1, GAME_PORT);
    auto host = greeted(NODE_PLAYER_A1, SERVER, srv->port, "anna");
    ASSERT_TRUE(host);
    json created = enter(*host, {{"t", "create"}, {"name", "anna's room"}, {"lan", {"192.168.1.10"}},
                                 {"steam", "76561190000000001"}});
    auto joiner = greeted(NODE_PLAYER_B1, SERVER, srv->port, "bert");
    ASSERT_TRUE(joiner);
    json joined = enter(*joiner, {{"t", "join"}, {"room", created.value("id", "")}, {"lan", {"10.0.2.10"}}});
    // The two players come from different public addresses, so the host's LAN address would be
    // useless to this joiner and is not offered, not even as an alternative.
    EXPECT_EQ(joined.value("addr", ""), "203.0.113.2");
    EXPECT_FALSE(joined.contains("alts"));
    // The probe of the host's port has no result yet when the joiner enters.
    EXPECT_EQ(joined.value("hreach", -1), 0);

    // No forward yet: router A itself refuses the joiner's game and the probe alike.
    const std::string addr = joined.value("addr", "");
    const uint16_t port = joined.value("port", 0);
    // The refusal must be an active one. A timeout would mean that the packets got lost on the
    // way, and not that the router turned them down.
    EXPECT_EQ(meet(NODE_PLAYER_B1, addr, port, game), std::string("dial failed: ") + strerror(ECONNREFUSED));
    auto reach = awaitType(*host, "reach", 8000);
    ASSERT_TRUE(reach) << PROBE_WAIT_NOTE;
    EXPECT_EQ(reach->dump(), R"({"addr":"203.0.113.2","ok":false,"port":27600,"t":"reach"})");
    EXPECT_TRUE(srv->waitConsole("  reach: 203.0.113.2:27600 is NOT reachable from outside"));
    EXPECT_TRUE(awaitHostReach(*joiner, 2));
    // Checked before the forward exists: an empty queue proves that the refusals came from the
    // router and not from the game.
    EXPECT_TRUE(game.idle()) << "something got past router A without a port forward";

    ASSERT_TRUE(lab->forwardPort(NODE_ROUTER_A, GAME_PORT, "192.168.1.10", GAME_PORT));
    // The host asks for a fresh probe, as the earlier result would otherwise stand.
    host->sendLine({{"t", "reach"}});
    reach = awaitType(*host, "reach", 8000);
    ASSERT_TRUE(reach);
    EXPECT_EQ(reach->dump(), R"({"addr":"203.0.113.2","ok":true,"port":27600,"t":"reach"})");
    EXPECT_TRUE(awaitHostReach(*joiner, 1));
    std::string prober;
    // The probe's connection is still in the game's queue. Taking it out here lets the test check
    // where it came from and leaves the queue to the joiner.
    int probe = acceptWithin(game.listener, 3000, &prober);
    EXPECT_GE(probe, 0);
    if (probe >= 0) close(probe);
    EXPECT_EQ(prober, SERVER) << "the probe came from the server, through the forward";

    // Router B masquerades its LAN, so the host's game sees that router's public address.
    EXPECT_EQ(meet(NODE_PLAYER_B1, addr, port, game), "203.0.113.3");
}

TEST_F(NetworkLab, HostWithAPublicAddressIsProbedAndFoundReachable) {
    auto srv = server(NODE_SERVER);
    Game game(*lab, NODE_PUBLIC, GAME_PORT);
    auto host = greeted(NODE_PUBLIC, SERVER, srv->port, "pia");
    ASSERT_TRUE(host);
    json created = enter(*host, {{"t", "create"}, {"name", "pia's room"}});
    EXPECT_EQ(created.value("addr", ""), "203.0.113.20");

    // Nobody asked for this probe: making the room started it. An open port answers the first
    // attempt, so the wait can be shorter than for a refused one.
    auto reach = awaitType(*host, "reach", 5000);
    ASSERT_TRUE(reach);
    EXPECT_EQ(reach->dump(), R"({"addr":"203.0.113.20","ok":true,"port":27600,"t":"reach"})");
    EXPECT_TRUE(srv->waitConsole("  reach: 203.0.113.20:27600 is open from outside"));
    std::string prober;
    int probe = acceptWithin(game.listener, 3000, &prober);
    EXPECT_GE(probe, 0);
    if (probe >= 0) close(probe);
    // The queued connection is the server's probe, which really went to the game's port.
    EXPECT_EQ(prober, SERVER);

    auto joiner = greeted(NODE_PLAYER_B1, SERVER, srv->port, "bert");
    ASSERT_TRUE(joiner);
    json joined = enter(*joiner, {{"t", "join"}, {"room", created.value("id", "")}, {"lan", {"10.0.2.10"}}});
    EXPECT_EQ(joined.value("addr", ""), "203.0.113.20");
    // This host needs no port forward; only the joiner's side is rewritten, to router B's address.
    EXPECT_EQ(meet(NODE_PLAYER_B1, joined.value("addr", ""), joined.value("port", 0), game), "203.0.113.3");
}

TEST_F(NetworkLab, RelayRoomAcrossBothRoutersCarriesGameBytesBothWays) {
    auto srv = server(NODE_SERVER);
    auto host = greeted(NODE_PLAYER_A1, SERVER, srv->port, "anna");
    ASSERT_TRUE(host);
    json created = enter(*host, {{"t", "create"}, {"name", "anna's room"}, {"tr", "relay"}});
    // Each member gets a token of its own in its "joined" reply. It ties a new connection, which
    // never says hello, to that member.
    const std::string hostToken = created.value("ptok", "");
    auto joiner = greeted(NODE_PLAYER_B1, SERVER, srv->port, "bert");
    ASSERT_TRUE(joiner);
    json joined = enter(*joiner, {{"t", "join"}, {"room", created.value("id", "")}});
    const std::string joinerToken = joined.value("ptok", "");
    EXPECT_EQ(joined.value("tr", ""), "relay");
    ASSERT_EQ(hostToken.size(), 16u);
    ASSERT_EQ(joinerToken.size(), 16u);

    // Each game opens its end of the pipe to the server, through its own router.
    auto joinerEnd = lab->client(NODE_PLAYER_B1, SERVER, srv->port);
    ASSERT_TRUE(joinerEnd);
    // The joiner's end comes first. The server then sends the host a "pipe" message on its
    // signaling connection, and the host's end has to repeat the id from it beside the host's own
    // token, so that the two ends are matched.
    joinerEnd->sendLine({{"t", "pipe"}, {"tok", joinerToken}});
    auto request = awaitType(*host, "pipe");
    ASSERT_TRUE(request);
    auto hostEnd = lab->client(NODE_PLAYER_A1, SERVER, srv->port);
    ASSERT_TRUE(hostEnd);
    hostEnd->sendLine({{"t", "pipe"}, {"tok", hostToken}, {"id", request->value("id", 0)}});
    // Both ends must have read this line before any game bytes, for after it the connection
    // carries raw data and no more messages.
    EXPECT_EQ(joinerEnd->line(), R"({"t":"piped"})");
    EXPECT_EQ(hostEnd->line(), R"({"t":"piped"})");
    EXPECT_TRUE(srv->waitConsole("pipe " + std::to_string(request->value("id", 0)) + " up ('bert' <-> host)"));

    // 307205 and 204803 bytes: the odd lengths make the last piece a partial one, and the
    // different seeds would expose swapped directions.
    const std::string up = rt::randomBytes(300 * 1024 + 5, 21);
    const std::string down = rt::randomBytes(200 * 1024 + 3, 22);
    std::string atHost, atJoiner;
    ASSERT_TRUE(rt::exchange(*joinerEnd, *hostEnd, up, down, atJoiner, atHost, 20000));
    EXPECT_TRUE(atHost == up) << "the host's game received other bytes";
    EXPECT_TRUE(atJoiner == down) << "the joiner's game received other bytes";
}

// The server is upgraded (SIGUSR2, to the same binary) while a game across both routers
// streams through it: the new process takes the pipes over, and not a byte is lost.
TEST_F(NetworkLab, RelayedGameAcrossBothRoutersGoesOnThroughAnUpgrade) {
    // A process can wait only for its own children. The new server is started by the old one and
    // orphaned when that exits, so without this setting it would go to init.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the new server is reparented to us
    // The rate limit is set so high that it does not slow down the two streams of 8 MB each.
    auto srv = server(NODE_SERVER, {"--relay-kbps", "2000000000"});
    // Kept apart because srv->pid is changed to the new process further down.
    const pid_t oldPid = srv->pid;
    auto host = greeted(NODE_PLAYER_A1, SERVER, srv->port, "anna");
    ASSERT_TRUE(host);
    json created = enter(*host, {{"t", "create"}, {"name", "anna's room"}, {"tr", "relay"}});
    auto joiner = greeted(NODE_PLAYER_B1, SERVER, srv->port, "bert");
    ASSERT_TRUE(joiner);
    json joined = enter(*joiner, {{"t", "join"}, {"room", created.value("id", "")}});
    auto joinerEnd = lab->client(NODE_PLAYER_B1, SERVER, srv->port);
    ASSERT_TRUE(joinerEnd);
    joinerEnd->sendLine({{"t", "pipe"}, {"tok", joined.value("ptok", "")}});
    auto request = awaitType(*host, "pipe");
    ASSERT_TRUE(request);
    auto hostEnd = lab->client(NODE_PLAYER_A1, SERVER, srv->port);
    ASSERT_TRUE(hostEnd);
    hostEnd->sendLine({{"t", "pipe"}, {"tok", created.value("ptok", "")}, {"id", request->value("id", 0)}});
    ASSERT_EQ(joinerEnd->line(), R"({"t":"piped"})");
    ASSERT_EQ(hostEnd->line(), R"({"t":"piped"})");

    const std::string upstream = rt::randomBytes(8 << 20, 31), downstream = rt::randomBytes(8 << 20, 32);
    up::Stream stream(*joinerEnd, *hostEnd, upstream, downstream, 2 << 20);
    stream.start();
    // The signal is sent while the stream is paused with bytes already carried, and resume() does
    // not wait for the handover, so the ends may write again while the pipes are changing hands.
    ASSERT_TRUE(stream.waitPaused(20000));
    ASSERT_EQ(kill(oldPid, SIGUSR2), 0);
    stream.resume();
    int status = -1;
    // The old process must end by itself and with status 0; a crash or a kill would fail the
    // WIFEXITED check.
    ASSERT_TRUE(up::waitExit(oldPid, status, 10000)) << srv->console();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(srv->waitConsole("upgraded from ")) << srv->console();
    std::string console = srv->console();
    // The new process's number is read from the console: five characters are skipped for "(pid ",
    // and atol stops at the first character that is not a digit.
    size_t at = console.find("(pid ");
    ASSERT_NE(at, std::string::npos) << console;
    // From now on srv stands for the new process, so the stop() at the end acts on it and not on a
    // number that no longer belongs to the server.
    srv->pid = pid_t(atol(console.c_str() + at + 5));
    EXPECT_NE(srv->pid, oldPid);
    ASSERT_TRUE(stream.finish(30000)) << "relayed " << stream.aReceived.size() << " and " << stream.bReceived.size();
    // The stream's first end is the joiner's and its second the host's, so what the second
    // received is the upstream.
    EXPECT_TRUE(stream.bReceived == upstream) << "the host's game received other bytes";
    EXPECT_TRUE(stream.aReceived == downstream) << "the joiner's game received other bytes";
    // The players' signaling connections are the new process's too.
    for (qt::Client* player : {host.get(), joiner.get()}) {
        player->sendLine({{"t", "ping"}});
        EXPECT_TRUE(awaitType(*player, "pong").has_value());
    }
    // A status of 0 shows that the process which took over can also stop in order.
    EXPECT_EQ(srv->stop(), 0);
}

TEST_F(NetworkLab, HostOnTheServersMachineIsReachedAtTheServersAddress) {
    // Differs from the usual port, so a joiner can reach this game only by dialling the port from
    // the reply.
    const uint16_t hostGamePort = 27650;
    auto srv = server(NODE_SERVER);
    Game game(*lab, NODE_SERVER, hostGamePort);
    auto host = greeted(NODE_SERVER, "127.0.0.1", srv->port, "sam", hostGamePort);
    ASSERT_TRUE(host);
    json created = enter(*host, {{"t", "create"}, {"name", "sam's room"}});
    EXPECT_EQ(created.value("addr", ""), "127.0.0.1");

    struct Case {
        Node joiner;
        const char* name;
        const char* seenFrom;  // where the host's game sees the joiner's game come from
    };
    // One joiner is behind a router and seen as router B, the other has a public address and is
    // seen as itself.
    const Case cases[] = {{NODE_PLAYER_B1, "bert", "203.0.113.3"}, {NODE_PUBLIC, "pia", "203.0.113.20"}};
    // Keeps the earlier joiners connected, so the second one enters a room that still has the
    // first in it.
    std::vector<std::unique_ptr<qt::Client>> joiners;
    for (const Case& c : cases) {
        joiners.push_back(greeted(c.joiner, SERVER, srv->port, c.name));
        ASSERT_TRUE(joiners.back()) << c.name;
        json joined = enter(*joiners.back(), {{"t", "join"}, {"room", created.value("id", "")}});
        EXPECT_EQ(joined.value("addr", ""), SERVER) << c.name;
        EXPECT_FALSE(joined.contains("alts")) << c.name;
        EXPECT_EQ(meet(c.joiner, joined.value("addr", ""), joined.value("port", 0), game), c.seenFrom) << c.name;
    }
}

TEST_F(NetworkLab, LanBroadcastFindsTheLanServerWhichNeverProbesItsPrivatePlayers) {
    auto lanServer = server(NODE_LAN_SERVER, {"--lan-discovery"});
    int udp = lab->udp(NODE_PLAYER_A2);
    ASSERT_GE(udp, 0);
    // The question goes to the whole LAN, for the player does not know the server yet. The reply
    // has to come from the server's own address, because that is where the player connects next.
    ASSERT_TRUE(sendDatagram(udp, LAN_A_BROADCAST, DISCOVERY_PORT, "QORN-DISCOVER 1"));
    auto here = receiveDatagram(udp, 3000);
    ASSERT_TRUE(here);
    EXPECT_EQ(here->from, NODE_ADDRESS[NODE_LAN_SERVER]);
    EXPECT_EQ(here->fromPort, DISCOVERY_PORT);
    EXPECT_EQ(here->bytes, hereReply(lanServer->port));

    // The player goes where the reply pointed and opens a room there. Its game port is
    // open, so a probe would be answered at once; its address is private, so none runs.
    Game game(*lab, NODE_PLAYER_A2, GAME_PORT);
    auto host = greeted(NODE_PLAYER_A2, here->from, lanServer->port, "ben");
    ASSERT_TRUE(host);
    json created = enter(*host, {{"t", "create"}, {"name", "ben's room"}, {"lan", {"192.168.1.11"}}});
    // No router lies between the two, so the server sees the player's real address.
    EXPECT_EQ(created.value("addr", ""), "192.168.1.11");
    ASSERT_TRUE(awaitType(*host, "room"));

    // Asked again on the same socket, the server must now list the room that has just been made.
    ASSERT_TRUE(sendDatagram(udp, LAN_A_BROADCAST, DISCOVERY_PORT, "QORN-DISCOVER 1"));
    here = receiveDatagram(udp, 3000);
    ASSERT_TRUE(here);
    json listed = json::parse(here->bytes, nullptr, false);
    ASSERT_TRUE(listed.is_object()) << here->bytes;
    ASSERT_EQ(listed["rooms"].size(), 1u);
    EXPECT_EQ(listed["rooms"][0].value("name", ""), "ben's room");
    close(udp);

    // The open port would have answered a probe right away, so 2500 ms of silence is long enough.
    // The game's empty queue and the console confirm it from two other sides.
    EXPECT_TRUE(host->quietFor(2500)) << "a probe's \"reach\" came: " << host->pending();
    EXPECT_TRUE(game.idle());
    EXPECT_EQ(lanServer->countConsole("reach:"), 0u);
}

TEST_F(NetworkLab, PublicServerAnswersItsOwnSubnetAndIgnoresARoutedSender) {
    auto srv = server(NODE_SERVER, {"--lan-discovery"});
    // The far sender's path to the server and back works: it is greeted over TCP.
    auto far = greeted(NODE_FAR, SERVER, srv->port, "faraway");
    ASSERT_TRUE(far) << "the far sender cannot reach the server at all";

    int farUdp = lab->udp(NODE_FAR);
    int nearUdp = lab->udp(NODE_PUBLIC);
    ASSERT_GE(farUdp, 0);
    ASSERT_GE(nearUdp, 0);
    // The far sender addresses the server directly, since a broadcast does not cross a router. Its
    // question goes out before the neighbour's, so once the neighbour has its answer, a missing
    // one for the far sender means that it was ignored and not that the server was slow.
    ASSERT_TRUE(sendDatagram(farUdp, SERVER, DISCOVERY_PORT, "QORN-DISCOVER 1"));
    ASSERT_TRUE(sendDatagram(nearUdp, PUBLIC_BROADCAST, DISCOVERY_PORT, "QORN-DISCOVER 1"));
    auto here = receiveDatagram(nearUdp, 3000);
    ASSERT_TRUE(here);
    EXPECT_EQ(here->from, SERVER);
    EXPECT_EQ(here->bytes, hereReply(srv->port));
    auto reflected = receiveDatagram(farUdp, 500);
    // The text after << is evaluated only when the check fails, that is, when there is a reply to
    // read from.
    EXPECT_FALSE(reflected) << "the far sender was answered: " << reflected->bytes;
    close(farUdp);
    close(nearUdp);
}

}  // namespace
