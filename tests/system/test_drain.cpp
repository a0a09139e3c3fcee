// Drain, the stop line and admin info: the pure rules with the clock passed in and
// what qorn_client prints of the replies, then the real server driven by signals and
// by the qorn_client binary over its admin socket. A drain is judged by what players
// see (the refusal, bytes still carried) and by the server ending with status 0 and
// its stop line, never by how long it took.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "operator/lifecycle.h"
#include "server/envelope.h"
#include "tests/client/test_client_support.h"
#include "tests/support/rooms.h"
#include "tools/client_core.h"

namespace {

using qt::json;

// The whole refusal line, byte for byte, as the server sends it and as the client repeats it with
// --json. Its keys stand in alphabetical order because the JSON library sorts them, so the tests
// can compare complete lines instead of parsed fields.
const char* const DRAINING = R"({"msg":"the server is restarting -- try again in a minute","t":"error"})";

// ---- rules ----------------------------------------------------------------------------

TEST(DrainRules, DeadlineSecondsLeftAndTheEnd) {
    // The deadline is the clock in milliseconds plus the seconds times 1000: 5000 + 600 * 1000 =
    // 605000.
    Drain drain = beginDrain(600, 5000);
    EXPECT_TRUE(drain.active);
    EXPECT_EQ(drain.deadlineMs, 605000u);
    // Seconds left are rounded up, so 0 is reported only when the time is really up: at 5001 there
    // are 599999 ms left, which still reads 600, and at 604999 the last millisecond reads 1. The
    // row with UINT64_MAX makes sure that a clock past the deadline gives 0 and not a wrapped
    // unsigned difference.
    struct Case {
        uint64_t now;
        int64_t left;
        bool up;
    } cases[] = {
        {5000, 600, false}, {5001, 600, false}, {604000, 1, false},
        {604999, 1, false}, {605000, 0, true},  {UINT64_MAX, 0, true},
    };
    for (const Case& c : cases) {
        // A failing row is named by its clock value, since both expectations below sit on the same
        // lines for every row.
        SCOPED_TRACE(c.now);
        EXPECT_EQ(drainSecondsLeft(drain, c.now), c.left);
        EXPECT_EQ(drainTimeUp(drain, c.now), c.up);
    }
    EXPECT_EQ(beginDrain(0, 7).deadlineMs, 7u);  // ends in order at the next look
    // A negative length counts as 0, so the deadline never lies before the start.
    EXPECT_EQ(beginDrain(-5, 7).deadlineMs, 7u);
    // Too long a drain is cut to the maximum here; refusing such a number is the job of
    // drainSecondsOf.
    EXPECT_EQ(beginDrain(DRAIN_MAX_SECONDS + 1, 0).deadlineMs, uint64_t(DRAIN_MAX_SECONDS) * 1000);
    EXPECT_FALSE(drainTimeUp(Drain{}, UINT64_MAX));  // no drain, no deadline
    EXPECT_EQ(drainSecondsLeft(Drain{}, 0), 0);

    // A relay room holds the drain while it carried a byte within the last minute.
    struct Idle {
        // The limit is exclusive: a byte at 1000 still holds the drain at 60999, which is 59999 ms
        // later, and no longer at 61000, which is exactly 60000 ms later. When now lies before
        // carried, a plain unsigned subtraction would wrap to a huge idle time, so that row must
        // hold.
        uint64_t carried, now;
        bool holds;
    } idle[] = {
        {1000, 1000, true}, {1000, 60'999, true}, {1000, 61'000, false}, {1000, UINT64_MAX, false},
        {5000, 4000, true},  // a clock read before the last byte
    };
    for (const Idle& c : idle) EXPECT_EQ(relayRoomHoldsDrain(c.carried, c.now), c.holds) << c.carried << " " << c.now;

    // Both counts must be zero; a relay room or an upload alone is enough to keep the server up.
    EXPECT_TRUE(drainWorkDone(DrainWork{0, 0}));
    EXPECT_FALSE(drainWorkDone(DrainWork{1, 0}));
    EXPECT_FALSE(drainWorkDone(DrainWork{0, 1}));
}

TEST(DrainRules, SecondsOfARequest) {
    // A request without "seconds" gets the default, while one that has the key must carry a whole
    // number in range. A null is therefore not the same as a missing key, and text, fractions and
    // booleans are refused rather than converted.
    struct Case {
        const char* request;
        bool valid;
        int64_t seconds;
    } cases[] = {
        {R"({"t":"drain"})", true, DRAIN_DEFAULT_SECONDS},
        {R"({"seconds":0,"t":"drain"})", true, 0},
        {R"({"seconds":30,"t":"drain"})", true, 30},
        {R"({"seconds":86400,"t":"drain"})", true, 86400},
        {R"({"seconds":86401,"t":"drain"})", false, 0},
        {R"({"seconds":-1,"t":"drain"})", false, 0},
        {R"({"seconds":"30","t":"drain"})", false, 0},
        {R"({"seconds":1.5,"t":"drain"})", false, 0},
        {R"({"seconds":null,"t":"drain"})", false, 0},
        {R"({"seconds":true,"t":"drain"})", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // -7 is outside the valid range, so it shows whether the function wrote anything: a
        // refused request must leave the caller's variable as it was.
        int64_t seconds = -7;
        EXPECT_EQ(drainSecondsOf(json::parse(c.request), seconds), c.valid);
        EXPECT_EQ(seconds, c.valid ? c.seconds : -7);
    }
}

TEST(DrainRules, LinesAndReplies) {
    // Each count chooses its own singular or plural, here "1 relay room" beside "0 uploads". The
    // texts are compared whole because the server tests below search the console for the same
    // wording.
    EXPECT_EQ(drainLine("admin", DrainWork{1, 0}, 30),
              "draining (admin): new players, new rooms and new uploads are refused; stopping once every relay "
              "room has been idle for 60 s and no upload is in progress (now 1 relay room, 0 uploads), at the "
              "latest in 30 s");
    // The three rows put 0, 1 and more through the players, rooms and uploads, since only exactly
    // 1 takes the singular and 0 is written as a plural.
    struct Case {
        const char* cause;
        int players, rooms, uploads;
        const char* line;
    } stops[] = {
        {"signal 15", 12, 3, 1, "stopping (signal 15): 12 players, 3 rooms, 1 upload in progress"},
        {"drained", 1, 1, 0, "stopping (drained): 1 player, 1 room, 0 uploads in progress"},
        {"drain time is up", 0, 0, 2, "stopping (drain time is up): 0 players, 0 rooms, 2 uploads in progress"},
    };
    for (const Case& c : stops) EXPECT_EQ(stopLine(c.cause, c.players, c.rooms, c.uploads), c.line);
    // A signal number other than 0 wins over a drain's cause, so a server told to stop by signal 2
    // during a drain reports the signal. With neither a signal nor a cause, what remains is that
    // the event wait failed.
    EXPECT_EQ(stopCause(15, nullptr), "signal 15");
    EXPECT_EQ(stopCause(2, "drained"), "signal 2");
    EXPECT_EQ(stopCause(0, "drained"), "drained");
    EXPECT_EQ(stopCause(0, nullptr), "the wait for network events failed");

    EXPECT_EQ(serialize(drainReply(DrainWork{1, 2}, 30)), R"({"relayRooms":1,"seconds":30,"t":"drain","uploads":2})");

    // quotaBytes is 2147483648, one more than a signed 32-bit integer can hold, so a narrower type
    // anywhere on the way to the reply would show up as a wrong number.
    ServerFigures figures{.startedAt = 1797667200, .uptimeSeconds = 3725, .players = 12, .rooms = 3,
                          .relayRooms = 1, .relayMax = 10, .uploads = 1, .storedUploads = 40,
                          .maxUploads = 3000, .storedBytes = 35184372, .quotaBytes = 2147483648, .bans = 2};
    json info = infoReply(figures, Drain{}, DrainWork{}, 0);
    // The version is checked by its shape and then taken out, so that the exact comparison below
    // need not change with each release.
    EXPECT_TRUE(std::regex_match(info.value("version", ""), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << info.dump();
    info.erase("version");
    EXPECT_EQ(serialize(info),
              R"({"bans":2,"drain":{"active":false},"players":12,"relay":{"max":10,"used":1},"rooms":3,)"
              R"("started":1797667200,"store":{"bytes":35184372,"maxUploads":3000,"quotaBytes":2147483648,)"
              R"("uploads":40,"writable":true},"t":"info","uploads":1,"uptime":3725})");
    // A quota of 0 stands for no limit and must reach the client as null, not as a limit of zero
    // bytes.
    figures.quotaBytes = 0;
    // The drain begins at 1000 ms and so ends at 601000; asked at 61000, there are 540000 ms left,
    // which is "left":540. The work counts appear in the "drain" object only while a drain is
    // active, as the inactive reply above shows.
    json draining = infoReply(figures, beginDrain(600, 1000), DrainWork{1, 1}, 61000);
    EXPECT_EQ(serialize(draining["drain"]), R"({"active":true,"left":540,"relayRooms":1,"uploads":1})");
    EXPECT_EQ(serialize(draining["store"]["quotaBytes"]), "null");  // no byte limit
}

TEST(DrainClient, RequestsAndWhatItPrints) {
    // The client checks the form of the words itself, before anything is sent: the seconds must be
    // plain digits, so "10m" and "-1" get the usage line. Without a number the key is left out of
    // the request and the server picks the default.
    struct Case {
        std::vector<std::string> words;
        std::string request;  // empty: refused with this error below
        std::string error;
    } cases[] = {
        {{"info"}, R"({"t":"info"})", ""},
        {{"drain"}, R"({"t":"drain"})", ""},
        {{"drain", "90"}, R"({"seconds":90,"t":"drain"})", ""},
        {{"drain", "0"}, R"({"seconds":0,"t":"drain"})", ""},
        {{"drain", "10m"}, "", "usage: admin drain [SECONDS]"},
        {{"drain", "-1"}, "", "usage: admin drain [SECONDS]"},
        {{"drain", "1", "2"}, "", "usage: admin drain [SECONDS]"},
        {{"info", "now"}, "", "usage: admin info"},
    };
    for (const Case& c : cases) {
        // The second word tells the rows apart where there is one, because most of them share the
        // first.
        SCOPED_TRACE(c.words.size() > 1 ? c.words[1] : c.words[0]);
        json request;
        std::string error;
        // Success fills request and failure fills error, so the line after next compares whichever
        // of the two applies.
        bool built = qc::buildAdminRequest(c.words, request, error);
        EXPECT_EQ(built, !c.request.empty());
        EXPECT_EQ(built ? request.dump() : error, built ? c.request : c.error);
    }

    // A fixed clock keeps the printed text the same on every run.
    const int64_t now = 1797667200;
    // With no work left the client says the server stops now, although the reply still carries 600
    // seconds. Uptime shows its two largest units, so 3725 s is 1h02m and the 5 s are dropped.
    // Sizes are divided by 1048576: 35184372 bytes print as 33.6 MB. In the last row "since" is
    // the "started" time itself, 08:00:00, and not the clock minus the uptime, which would be
    // 07:59:55. A null quota prints as no byte limit.
    struct Printed {
        const char* reply;
        const char* text;
    } replies[] = {
        {R"({"relayRooms":0,"seconds":600,"t":"drain","uploads":0})",
         "draining: nothing is relayed or uploading, so the server stops now\n"},
        {R"({"relayRooms":1,"seconds":600,"t":"drain","uploads":0})",
         "draining: new players and rooms are refused; the server stops once 1 relay room and 0 uploads have ended, "
         "at the latest in 10m\n"},
        {R"({"bans":2,"drain":{"active":false},"players":12,"relay":{"max":10,"used":1},"rooms":3,)"
         R"("started":1797663475,"store":{"bytes":35184372,"maxUploads":3000,"quotaBytes":2147483648,)"
         R"("uploads":40},"t":"info","uploads":1,"uptime":3725,"version":"1.0.0"})",
         "version  1.0.0\n"
         "uptime   1h02m (since 2026-12-19T06:57:55Z)\n"
         "players  12\n"
         "rooms    3 (1 of 10 relay rooms in use)\n"
         "uploads  1 in progress\n"
         "store    40 of 3000 uploads, 33.6 MB of 2048.0 MB\n"
         "bans     2 in force\n"
         "drain    no\n"},
        {R"({"bans":0,"drain":{"active":true,"left":540,"relayRooms":0,"uploads":1},"players":1,)"
         R"("relay":{"max":10,"used":0},"rooms":0,"started":1797667200,"store":{"bytes":0,"maxUploads":3000,)"
         R"("quotaBytes":null,"uploads":0},"t":"info","uploads":1,"uptime":5,"version":"1.0.0"})",
         "version  1.0.0\n"
         "uptime   5s (since 2026-12-19T08:00:00Z)\n"
         "players  1\n"
         "rooms    0 (0 of 10 relay rooms in use)\n"
         "uploads  1 in progress\n"
         "store    0 of 3000 uploads, 0.0 MB (no byte limit)\n"
         "bans     0 in force\n"
         "drain    stops in 9m, or sooner once 0 relay rooms and 1 upload have ended\n"},
    };
    for (const Printed& p : replies) EXPECT_EQ(qc::formatAdminReply(json::parse(p.reply), now), p.text) << p.reply;
}

// ---- against the real server ------------------------------------------------------

// A server with an admin socket in a temporary folder of its own.
struct DrainServer {
    // The order of these members matters: they are initialised from top to bottom, and socketPath
    // is built from dir.
    std::string dir = qt::makeTempDir();
    std::string socketPath = dir + "/admin.sock";
    std::unique_ptr<qt::Server> server;

    // Further arguments go after the admin socket's, so that each test can add its own limits. The
    // log folder lies inside dir as well and disappears with it.
    explicit DrainServer(std::vector<std::string> args = {}) {
        qt::ServerOptions options;
        options.logDir = dir + "/logs";
        options.args = {"--admin-socket", socketPath};
        options.args.insert(options.args.end(), args.begin(), args.end());
        server = std::make_unique<qt::Server>(options);
    }
    ~DrainServer() {
        // The server goes first, because its socket and its logs are in the folder that is removed
        // next.
        server.reset();
        qt::removeTree(dir);
    }
    uint16_t port() const { return server->port; }
    // The words are put behind "admin --socket PATH", so a caller that wants JSON passes "--json"
    // ahead of the command, as info() does.
    qt::ClientRun admin(std::vector<std::string> words) {
        words.insert(words.begin(), {"admin", "--socket", socketPath});
        return qt::runClient(words);
    }
    json info() {
        qt::ClientRun run = admin({"--json", "info"});
        // An ASSERT cannot be used in a function that returns a value, so a failed run is only
        // noted here.
        EXPECT_EQ(run.status, 0) << run.err;
        // Parsing with exceptions off gives a discarded value for bad output instead of throwing;
        // callers that need more than one field first check is_object().
        return json::parse(run.out, nullptr, false);
    }
    // Waits for the server to end by itself: its exit status, or -1.
    int ended(int timeoutMs = 10000) { return server->stop(0, timeoutMs); }
    // Looks for the name itself and not for something that answers there: a socket file stays on
    // disk after its process has died unless somebody unlinks it. That makes its absence a sign of
    // an orderly stop.
    bool socketLeft() const {
        struct stat info {};
        return lstat(socketPath.c_str(), &info) == 0;
    }
};

// The newcomer's hello is answered with the refusal, and the connection is closed.
void expectNewcomerRefused(uint16_t port) {
    qt::Client newcomer(port);
    // A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(newcomer.sendLine({{"t", "hello"}, {"name", "late"}, {"port", 27600}}));
    std::vector<std::string> lines;
    EXPECT_TRUE(newcomer.closedWithin(3000, &lines));
    // The whole list is compared, so a welcome before the refusal or any second line would fail as
    // well.
    EXPECT_EQ(lines, std::vector<std::string>{DRAINING});
}

// A relay room of two whose first pipe is linked: a game the server carries.
struct RelayedGame : ::testing::Test {
    // Each member needs those above it: the server must run before a room is made, createRelayRoom
    // fills in code, joinRoom uses code and the host, and the pipe needs both members. Destruction
    // runs the other way round, so the players' connections are closed before the server goes.
    // Moving a line here breaks one or the other.
    DrainServer s;
    std::string code;
    rt::Member host = rt::createRelayRoom(s.port(), "hostess", code);
    rt::Member joiner = rt::joinRoom(s.port(), "joiner", code, {&host});
    rt::Pipe pipe = rt::openPipe(s.port(), host, joiner);

    // A fatal failure in SetUp keeps the test body from running, so the tests can use both ends of
    // the pipe without checking them again.
    void SetUp() override { ASSERT_TRUE(pipe.linked); }
};

TEST(Drain, WithNothingRelayedEndsInOrderAtOnce) {
    DrainServer s;
    qt::Client host = rt::peer(*s.server, "Ann");
    // A direct room does not hold the drain, because the server carries nothing for it. It still
    // counts as a room in the stop line below.
    rt::create(host, {{"name", "direct one"}});
    // SIGUSR1 is signal 10 here and starts a drain that has no request to take seconds from, so
    // the console shows the default of 600. With no relay room and no upload the work is done at
    // once and the server ends with status 0.
    EXPECT_EQ(s.server->stop(SIGUSR1), 0);
    std::string console = s.server->console();
    size_t draining = console.find("] draining (signal 10): new players, new rooms and new uploads are refused; "
                                   "stopping once every relay room has been idle for 60 s and no upload is in "
                                   "progress (now 0 relay rooms, 0 uploads), at the latest in 600 s\n");
    size_t stopping = console.find("] stopping (drained): 1 player, 1 room, 0 uploads in progress\n");
    size_t gone = console.find("peer 'Ann' (127.0.0.1) disconnected");
    // These checks must come before the comparisons: find returns npos for a missing line, and
    // npos is the largest size_t, so a missing line would pass as the later one.
    ASSERT_NE(draining, std::string::npos) << console;
    ASSERT_NE(stopping, std::string::npos) << console;
    ASSERT_NE(gone, std::string::npos) << console;
    // Offsets in the console text stand for the order in which the lines were written.
    EXPECT_LT(draining, stopping);
    EXPECT_LT(stopping, gone);  // the stop line comes before the peers go
    EXPECT_TRUE(host.closedWithin());
    EXPECT_FALSE(s.socketLeft());  // the orderly stop removed it
}

TEST_F(RelayedGame, DrainRefusesNewcomersKeepsThePipesAndEndsWhenTheRoomCloses) {
    // This player says hello before the drain begins, so what it is refused below is the new work
    // and not its connection.
    qt::Client lobby = rt::peer(*s.server, "lobby");

    // No seconds are given, so the reply must show the server's default of 600.
    qt::ClientRun drain = s.admin({"--json", "drain"});
    EXPECT_EQ(drain.status, 0) << drain.err;
    EXPECT_EQ(drain.out, R"({"relayRooms":1,"seconds":600,"t":"drain","uploads":0})"
                         "\n");
    // The drain line is awaited before the refusals are tried, so they meet a server that is
    // certainly draining.
    EXPECT_TRUE(s.server->waitConsole("] draining (admin): "));

    expectNewcomerRefused(s.port());
    lobby.sendLine({{"t", "create"}, {"name", "new room"}});
    EXPECT_EQ(rt::lineOf(lobby), DRAINING);
    // Nor does an upload begin: it could outlast the drain.
    lobby.sendLine({{"t", "logbegin"}, {"files", {{{"name", "a.log"}, {"size", 3}}}}});
    EXPECT_EQ(rt::lineOf(lobby), DRAINING);
    // A relay room is asked for as well as a direct one, since it would be new work that holds the
    // drain.
    lobby.sendLine({{"t", "create"}, {"tr", "relay"}, {"name", "relay room"}});
    EXPECT_EQ(rt::lineOf(lobby), DRAINING);
    lobby.sendLine({{"t", "ping"}});  // a connected player stays
    EXPECT_EQ(rt::lineOf(lobby), R"({"t":"pong"})");

    // The running game keeps its carrier: its pipe carries, and a new pipe of the
    // same room is still linked.
    const std::string up = rt::randomBytes(96 * 1024 + 5, 3), down = rt::randomBytes(64 * 1024 + 1, 4);
    std::string atHost, atJoiner;
    // The joiner's end sends up and the host's end sends down; the received bytes come back in the
    // same order of ends, the joiner's first.
    ASSERT_TRUE(rt::exchange(*pipe.joinerEnd, *pipe.hostEnd, up, down, atJoiner, atHost, 20000));
    // Compared inside EXPECT_TRUE so that a failure does not print some 100 KB of random bytes.
    EXPECT_TRUE(atHost == up);
    EXPECT_TRUE(atJoiner == down);
    rt::Pipe second = rt::openPipe(s.port(), host, joiner);
    EXPECT_TRUE(second.linked);

    json info = s.info();
    ASSERT_TRUE(info.is_object());
    EXPECT_EQ(info["drain"]["active"], true);
    // Still one: the second pipe belongs to the same room, and the drain counts rooms.
    EXPECT_EQ(info["drain"]["relayRooms"], 1);
    EXPECT_EQ(info["drain"]["uploads"], 0);
    // The default of -1 is out of the range checked next, so a missing "left" fails too.
    int64_t left = info["drain"].value("left", int64_t(-1));
    EXPECT_TRUE(left >= 1 && left <= 600) << left;
    EXPECT_TRUE(s.server->alive());

    // Closing the room ends the drain's work at once. The 60 s of idleness apply only to a relay
    // room that stays open, and ended() waits no more than 10 s.
    host.signaling->sendLine({{"t", "leave"}});  // the relay room ends
    EXPECT_EQ(s.ended(), 0);
    // The three players are host, joiner and lobby. The joiner is still connected although its
    // room is gone, and neither the pipes' connections nor the refused newcomer are counted.
    EXPECT_EQ(s.server->countConsole("] stopping (drained): 3 players, 0 rooms, 0 uploads in progress\n"), 1u)
        << s.server->console();
    EXPECT_TRUE(lobby.closedWithin());
    EXPECT_FALSE(s.socketLeft());
}

// A draining server is up and refuses newcomers on purpose: `status` says so on
// standard output and exits with a status of its own, not 3 "refused".
TEST_F(RelayedGame, StatusReportsADrainWithAStatusOfItsOwn) {
    const std::string at = qt::serverArg(s.port());
    ASSERT_EQ(s.admin({"drain"}).status, 0);
    // The probes below need a draining server, so the test waits until the console says so.
    ASSERT_TRUE(s.server->waitConsole("] draining (admin): "));
    qt::ClientRun status = qt::runClient({"--server", at, "status"});
    EXPECT_EQ(status.status, qc::EXIT_DRAINING);
    // The number is pinned beside the constant because the scripts that call the client see only
    // the number; changing the constant alone must fail here.
    EXPECT_EQ(status.status, 6);
    EXPECT_EQ(status.err, "");
    EXPECT_EQ(status.out, "server    " + at +
                              "\n"
                              "state     draining: new players are refused; it stops once its relayed games and uploads "
                              "end\n");
    // From here to the end of the test this variable hides the type alias json.
    qt::ClientRun json = qt::runClient({"--server", at, "--json", "status"});
    EXPECT_EQ(json.status, 6);
    // With --json the client passes on the server's line unchanged and adds only the newline.
    EXPECT_EQ(json.out, std::string(DRAINING) + "\n");
    // Other commands say it as their failure, with the same status.
    qt::ClientRun rooms = qt::runClient({"--server", at, "rooms"});
    EXPECT_EQ(rooms.status, 6);
    EXPECT_EQ(rooms.err, "qorn_client: " + at + " is draining: the server is restarting -- try again in a minute\n");
    // The monitor's probes print nothing on the server's console, draining or not.
    EXPECT_EQ(s.server->console().find("qorn_client"), std::string::npos) << s.server->console();
    // The relay room is what keeps this server up, so closing it lets the drain finish.
    host.signaling->sendLine({{"t", "leave"}});
    EXPECT_EQ(s.ended(), 0);
}

// A log folder that cannot be written: the welcome keeps "logs":true, and status
// and info say uploads are refused; a reload finds it fixed.
TEST(Store, AFolderThatCannotBeWrittenIsReported) {
    std::string dir = qt::makeTempDir();
    // A plain file takes the place of the log folder, so nothing can be created below that path,
    // whatever rights the test runs with.
    std::string store = dir + "/store";
    { std::ofstream(store) << "not a folder"; }
    qt::ServerOptions options;
    options.logDir = store;
    options.args = {"--admin-socket", dir + "/admin.sock"};
    qt::Server server(options);
    const std::string at = qt::serverArg(server.port);
    qt::ClientRun status = qt::runClient({"--server", at, "status"});
    // Refused uploads do not make the server count as down: the status command still succeeds and
    // only its "logs" line differs.
    EXPECT_EQ(status.status, 0) << status.err;
    // The leading newline ties the match to the start of a line of the output.
    EXPECT_NE(status.out.find("\nlogs      uploads are refused: the log folder cannot be written\n"), std::string::npos)
        << status.out;
    qt::ClientRun welcome = qt::runClient({"--server", at, "--json", "status"});
    EXPECT_NE(welcome.out.find(R"({"logs":true,)"), std::string::npos) << welcome.out;
    qt::ClientRun info = qt::runClient({"admin", "--socket", dir + "/admin.sock", "--json", "info"});
    EXPECT_EQ(json::parse(info.out, nullptr, false)["store"]["writable"], false) << info.out;
    qt::ClientRun text = qt::runClient({"admin", "--socket", dir + "/admin.sock", "info"});
    EXPECT_NE(text.out.find("; uploads are refused: the log folder cannot be written\n"), std::string::npos) << text.out;
    // The operator fixes it and reloads.
    ASSERT_EQ(unlink(store.c_str()), 0);
    ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
    ASSERT_EQ(kill(server.pid, SIGHUP), 0);
    // kill returns before the server has handled the signal, so status is asked only after this
    // line has appeared.
    EXPECT_TRUE(server.waitConsole("] the log folder " + store + " can be written again: uploads from players are stored"));
    status = qt::runClient({"--server", at, "status"});
    EXPECT_NE(status.out.find("\nlogs      uploads are stored\n"), std::string::npos) << status.out;
    EXPECT_EQ(server.stop(), 0);
    qt::removeTree(dir);
}

TEST_F(RelayedGame, DrainEndsAtItsDeadlineWhateverStillRuns) {

    // One second is enough: the relay room stays open throughout and carried its link just before,
    // so only the deadline can end this drain.
    qt::ClientRun drain = s.admin({"drain", "1"});
    EXPECT_EQ(drain.status, 0) << drain.err;
    EXPECT_EQ(drain.out,
              "draining: new players and rooms are refused; the server stops once 1 relay room and 0 uploads have "
              "ended, at the latest in 1s\n");
    EXPECT_EQ(s.ended(), 0);
    std::string console = s.server->console();
    // The players and the room are still counted, and the cause is the time and not "drained", so
    // the server did not wait for the game.
    size_t stopping = console.find("] stopping (drain time is up): 2 players, 1 room, 0 uploads in progress\n");
    size_t total = console.find("room " + code + ": relayed ");
    ASSERT_NE(stopping, std::string::npos) << console;
    ASSERT_NE(total, std::string::npos) << console;
    EXPECT_LT(stopping, total);  // the room was ended by the orderly stop
    EXPECT_TRUE(pipe.joinerEnd->closedWithin());
}

TEST(Drain, WrongSecondsAreRefusedAndTheServerRunsOn) {
    DrainServer s;
    // 86401 is one above the maximum. It is plain digits, so the client sends it and the refusal
    // comes from the server, which the client reports with status 3.
    qt::ClientRun tooLong = s.admin({"--json", "drain", "86401"});
    EXPECT_EQ(tooLong.status, 3);
    EXPECT_EQ(tooLong.out, R"({"msg":"drain \"seconds\" must be a whole number from 0 to 86400","t":"error"})"
                           "\n");
    // A refused request must leave no trace: no drain is active, a newcomer is still let in, and
    // the console never mentions draining.
    EXPECT_EQ(s.info()["drain"].dump(), R"({"active":false})");
    EXPECT_NE(rt::peer(*s.server, "still").fd, -1);
    EXPECT_EQ(s.server->countConsole("draining"), 0u);
}

TEST(Info, ReportsTheServersFigures) {
    // The two options show up again in the reply: 3 as the relay maximum, and 5 MB as 5 * 1048576
    // = 5242880 bytes of quota.
    DrainServer s({"--relay-rooms", "3", "--logs-max-mb", "5"});
    qt::Client host = rt::peer(*s.server, "Ann");
    rt::create(host, {{"name", "one"}});
    // The banned range does not include the loopback address that the test's own players come
    // from, so it only raises the count of bans.
    ASSERT_EQ(s.admin({"ban", "198.51.100.0/24", "1h"}).status, 0);

    json info = s.info();
    ASSERT_TRUE(info.is_object());
    EXPECT_TRUE(std::regex_match(info.value("version", ""), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << info.dump();
    int64_t started = info.value("started", int64_t(0));
    EXPECT_LE(started, int64_t(time(nullptr)));
    // The start lies between ten minutes ago and now, which rules out a time in milliseconds or
    // one counted from the machine's boot.
    EXPECT_GT(started, int64_t(time(nullptr)) - 600);
    // Only the type is checked, because a server that has just started may report 0.
    EXPECT_TRUE(info.contains("uptime") && info["uptime"].is_number_unsigned()) << info.dump();
    // These three change from run to run; without them the rest can be compared as one exact text.
    for (const char* varying : {"version", "started", "uptime"}) info.erase(varying);
    EXPECT_EQ(info.dump(),
              R"({"bans":1,"drain":{"active":false},"players":1,"relay":{"max":3,"used":0},"rooms":1,)"
              R"("store":{"bytes":0,"maxUploads":3000,"quotaBytes":5242880,"uploads":0,"writable":true},"t":"info","uploads":0})");

    qt::ClientRun text = s.admin({"info"});
    EXPECT_EQ(text.status, 0) << text.err;
    // regex_match must cover the whole output, so an additional or missing line fails. The uptime
    // pattern expects seconds alone, as the server is less than a minute old.
    EXPECT_TRUE(std::regex_match(text.out, std::regex("version  [0-9.]+\n"
                                                      "uptime   [0-9]+s \\(since \\S+Z\\)\n"
                                                      "players  1\n"
                                                      "rooms    1 \\(0 of 3 relay rooms in use\\)\n"
                                                      "uploads  0 in progress\n"
                                                      "store    0 of 3000 uploads, 0.0 MB of 5.0 MB\n"
                                                      "bans     1 in force\n"
                                                      "drain    no\n")))
        << text.out;
}

// SIGUSR2 asks for an upgrade (tests/wiring/test_handover*.cpp).
TEST(Signals, AlarmIsIgnoredAndTermStopsInOrderWithItsLine) {
    DrainServer s;
    qt::Client first = rt::peer(*s.server, "first");
    // SIGALRM ends a process that does nothing about it, so the pong and the second player's
    // welcome show that the server ignores it.
    ASSERT_EQ(kill(s.server->pid, SIGALRM), 0);
    first.sendLine({{"t", "ping"}});
    EXPECT_EQ(rt::lineOf(first), R"({"t":"pong"})");
    qt::Client second = rt::peer(*s.server, "second");  // and it still takes newcomers
    EXPECT_TRUE(s.server->alive());

    // Unlike SIGUSR1, SIGTERM does not drain: the server stops in order straight away and names
    // the signal in its line.
    EXPECT_EQ(s.server->stop(SIGTERM), 0);
    std::string console = s.server->console();
    size_t stopping = console.find("] stopping (signal 15): 2 players, 0 rooms, 0 uploads in progress\n");
    ASSERT_NE(stopping, std::string::npos) << console;
    EXPECT_LT(stopping, console.find("peer 'first' (127.0.0.1) disconnected"));
    EXPECT_FALSE(s.socketLeft());
}

}  // namespace
