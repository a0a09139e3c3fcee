// qorn_client: its pure helpers, then the binary against the real server on
// loopback, including the three failures an operator must tell apart.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "tests/client/test_client_support.h"
#include "tests/support/harness.h"
#include "tools/client_core.h"

namespace {

using qt::json;

// ---- command line ----------------------------------------------------------

struct ArgsCase {
    std::vector<const char*> args;
    int status;  // -1: runs
    qc::Command command;
    std::string server;
    // Stays -1 when parsing ends in help or a refusal. A command that runs without --timeout gets
    // 3000, or 2000 for discover, so the default depends on the command and can be settled only
    // once that is known.
    int timeoutMs;
    // 4 unless -c gives an accepted number. The row "status -c 3" is refused and still expects 3:
    // the number is stored before the clash with the command is found.
    int pingCount;
};

// Refused rows also pin what was parsed before the refusal. "--server host:0 status" stops at the
// bad port, so the command is still COMMAND_NONE, while "status --server" has already taken the
// command when the missing value is noticed. A parser that changes its order of checks will fail
// here even if its exit statuses stay the same.
TEST(ClientArgs, CommandsOptionsAndRefusals) {
    const ArgsCase cases[] = {
        {{"status"}, -1, qc::COMMAND_STATUS, "127.0.0.1:27700", 3000, 4},
        {{"--server", "example.org", "rooms"}, -1, qc::COMMAND_ROOMS, "example.org:27700", 3000, 4},
        {{"rooms", "--server", "10.0.0.2:28000", "--json"}, -1, qc::COMMAND_ROOMS, "10.0.0.2:28000", 3000, 4},
        {{"ping", "-c", "10", "--timeout", "0.25"}, -1, qc::COMMAND_PING, "127.0.0.1:27700", 250, 10},
        {{"discover"}, -1, qc::COMMAND_DISCOVER, "127.0.0.1:27700", 2000, 4},
        {{"discover", "--to", "127.0.0.1", "--timeout", "5"}, -1, qc::COMMAND_DISCOVER, "127.0.0.1:27700", 5000, 4},
        {{"--help"}, 0, qc::COMMAND_HELP, "127.0.0.1:27700", -1, 4},
        {{"status", "-h"}, 0, qc::COMMAND_HELP, "127.0.0.1:27700", -1, 4},
        {{}, 2, qc::COMMAND_NONE, "127.0.0.1:27700", -1, 4},
        {{"stats"}, 2, qc::COMMAND_NONE, "127.0.0.1:27700", -1, 4},
        {{"status", "rooms"}, 2, qc::COMMAND_STATUS, "127.0.0.1:27700", -1, 4},
        {{"status", "--server"}, 2, qc::COMMAND_STATUS, "127.0.0.1:27700", -1, 4},
        {{"--server", "host:0", "status"}, 2, qc::COMMAND_NONE, "127.0.0.1:27700", -1, 4},
        {{"--server", "host:65536", "status"}, 2, qc::COMMAND_NONE, "127.0.0.1:27700", -1, 4},
        {{"--server", "::1", "status"}, 2, qc::COMMAND_NONE, "127.0.0.1:27700", -1, 4},
        {{"ping", "-c", "0"}, 2, qc::COMMAND_PING, "127.0.0.1:27700", -1, 4},
        {{"ping", "-c", "1001"}, 2, qc::COMMAND_PING, "127.0.0.1:27700", -1, 4},
        {{"ping", "-c", "3x"}, 2, qc::COMMAND_PING, "127.0.0.1:27700", -1, 4},
        {{"status", "-c", "3"}, 2, qc::COMMAND_STATUS, "127.0.0.1:27700", -1, 3},
        {{"rooms", "--to", "127.0.0.1"}, 2, qc::COMMAND_ROOMS, "127.0.0.1:27700", -1, 4},
        {{"status", "--timeout", "0"}, 2, qc::COMMAND_STATUS, "127.0.0.1:27700", -1, 4},
        {{"status", "--timeout", "-1"}, 2, qc::COMMAND_STATUS, "127.0.0.1:27700", -1, 4},
        {{"status", "--timeout", "soon"}, 2, qc::COMMAND_STATUS, "127.0.0.1:27700", -1, 4},
    };
    for (const ArgsCase& c : cases) {
        // The parser takes arguments laid out as main() gets them, so the program name fills the
        // first place and the row's own words follow.
        std::vector<const char*> argv = {"qorn_client"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        qc::ClientOptions options;
        std::string message;
        // The row without arguments has no c.args[0] to read, so it gets a label of its own, and
        // the loop below starts at 1 because the first word is already in.
        std::string shown = c.args.empty() ? "(none)" : c.args[0];
        for (size_t i = 1; i < c.args.size(); ++i) shown += std::string(" ") + c.args[i];
        // All rows share the same expectations, so without this trace a failure would not say
        // which command line caused it.
        SCOPED_TRACE(shown);
        EXPECT_EQ(qc::parseClientArgs(int(argv.size()), argv.data(), options, message), c.status);
        EXPECT_EQ(options.command, c.command);
        EXPECT_EQ(qc::endpointText(options.server), c.server);
        EXPECT_EQ(options.timeoutMs, c.timeoutMs);
        EXPECT_EQ(options.pingCount, c.pingCount);
        if (c.status == 2) {
            // rfind with position 0 can match only at the very start, which makes this a prefix
            // test; the wording after the prefix is left open here.
            EXPECT_EQ(message.rfind("qorn_client: ", 0), 0u) << message;
        } else if (c.status == 0) {
            // Help comes back through the same message string as an error does, so the caller has
            // to tell them apart by the status, 0 or 2.
            EXPECT_EQ(message, qc::CLIENT_HELP);
        }
    }
}

TEST(ClientArgs, RoundTripsAndTimes) {
    // The samples are given out of order on purpose: taking the middle element without sorting
    // would give 1.0 rather than 2.0.
    qc::RoundTrips odd = qc::summarize({3.0, 1.0, 2.0});
    EXPECT_EQ(odd.minMs, 1.0);
    EXPECT_EQ(odd.medianMs, 2.0);
    EXPECT_EQ(odd.maxMs, 3.0);
    // An even count has no middle sample. Sorted, these are 1, 2, 4, 8, and the median is the mean
    // of the inner two, (2 + 4) / 2 = 3.
    EXPECT_EQ(qc::summarize({4.0, 1.0, 2.0, 8.0}).medianMs, 3.0);
    // Decimals give way as the value grows: 0.1834 keeps three of them, 12.44 just one.
    EXPECT_EQ(qc::millisecondsText(0.1834), "0.183 ms");
    EXPECT_EQ(qc::millisecondsText(12.44), "12.4 ms");
    // Whole seconds print without a fraction and 250 ms prints as 0.25, so the text has no
    // trailing zeros to pad it.
    EXPECT_EQ(qc::secondsText(3000), "3 s");
    EXPECT_EQ(qc::secondsText(250), "0.25 s");
}

// ---- what it prints ----------------------------------------------------------

const char* const TWO_ROOMS = R"([
  {"cap":4,"host":"Ann","id":"QK4Z","locked":false,"name":"Ann's room","players":2,"pw":false},
  {"cap":4,"host":"Bj\u00f6rn","id":"MX2P","locked":true,"name":"late\u0007night","players":4,"pw":true}
])";

TEST(ClientOutput, RoomTableHasAColumnPerFactAndMasksControlCharacters) {
    // Columns are as wide as their widest cell plus two spaces, counted in characters and not
    // bytes: "Bj\xC3\xB6rn" is six bytes but fills five places, so PASSWORD still lines up. The
    // bell character in the second name is printed as '?', which keeps a player's chosen name from
    // acting on the terminal.
    EXPECT_EQ(qc::formatRoomTable(json::parse(TWO_ROOMS)),
              "CODE  NAME        PLAYERS  HOST   PASSWORD  LOCKED\n"
              "QK4Z  Ann's room  2/4      Ann    no        no\n"
              "MX2P  late?night  4/4      Bj\xC3\xB6rn  yes       yes\n");
    EXPECT_EQ(qc::formatRoomTable(json::array()), "no rooms\n");
    // Mistyped members read as empty rather than ending the program.
    EXPECT_EQ(qc::formatRoomTable(json::parse(R"([{"id":7,"players":"2"}])")),
              "CODE  NAME  PLAYERS  HOST  PASSWORD  LOCKED\n"
              "            0/0            no        no\n");
}

TEST(ClientOutput, StatusNamesEachFigure) {
    json welcome = json::parse(
        R"({"logs":true,"proto":1,"pw":true,"relay":{"max":10,"used":2},"rooms":[{},{}],"t":"welcome","you":"qorn_client"})");
    // The rooms figure is the length of the array, so two empty objects are enough to give 2. The
    // ping is not part of the welcome and is passed in by the caller.
    EXPECT_EQ(qc::formatStatus("127.0.0.1:27700", welcome, 0.25),
              "server    127.0.0.1:27700\n"
              "protocol  1\n"
              "relay     2 of 10 relay rooms in use\n"
              "logs      uploads are stored\n"
              "rooms     2\n"
              "ping      0.250 ms\n");
    // Changing one member of the same welcome shows that the logs line follows that flag alone;
    // the search ignores the other lines, which are pinned above.
    welcome["logs"] = false;
    EXPECT_NE(qc::formatStatus("s", welcome, 1).find("logs      uploads are off\n"), std::string::npos);
}

// ---- against the real server ---------------------------------------------------

TEST(Client, StatusOfAFreshServer) {
    // A limit of 3 differs from the 10 that servers without this option report below, so "0 of 3"
    // proves that the option reached the server and its answer reached the client.
    qt::Server server({"--relay-rooms", "3"});
    qt::ClientRun run = qt::runClient({"--server", qt::serverArg(server.port), "status"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The port is known once the server runs and the ping time differs between runs, so the output
    // is matched by a pattern; the dots of the address are escaped to stand for themselves.
    std::regex expected("server    127\\.0\\.0\\.1:" + std::to_string(server.port) +
                        "\n"
                        "protocol  1\n"
                        "relay     0 of 3 relay rooms in use\n"
                        "logs      uploads are stored\n"
                        "rooms     0\n"
                        "ping      [0-9]+\\.[0-9]+ ms\n");
    // regex_match must cover the whole text, so an extra or missing line fails, which regex_search
    // would let through.
    EXPECT_TRUE(std::regex_match(run.out, expected)) << run.out;
}

// A monitor asking every 15 s, or only opening the port, must not fill the console;
// a player on this machine is printed as ever.
TEST(Client, HealthChecksFromLoopbackPrintNothing) {
    qt::Server server;
    const std::string at = qt::serverArg(server.port);
    for (const char* command : {"status", "ping", "rooms"}) {
        qt::ClientRun run = qt::runClient({"--server", at, command});
        EXPECT_EQ(run.status, 0) << command << ": " << run.err;
    }
    { qt::Client opened(server.port); }  // a TCP check: opens and closes
    // The player connects last and serves as a marker: once its hello is on the console, the
    // checks for lines that must not be there look at a console that has caught up with it.
    qt::Client player(server.port);
    player.hello("marker");
    ASSERT_TRUE(server.waitConsole("peer 'marker' (127.0.0.1) said hello"));
    const std::string console = server.console();
    // The one allowed line is the player's own. A line for any of the three commands or for the
    // bare open and close would raise the count.
    EXPECT_EQ(server.countConsole("connection from 127.0.0.1"), 1u) << console;
    EXPECT_EQ(server.countConsole("disconnected"), 0u) << console;
    // qorn_client is the name the tool gives in its hello, as the "you" member in the JSON test
    // shows, so finding it here would mean a check had been printed.
    EXPECT_EQ(console.find("qorn_client"), std::string::npos) << console;
    EXPECT_LT(console.find("connection from 127.0.0.1"), console.find("'marker'")) << console;
    // A connection that stays silent is printed once it has stayed a moment.
    qt::Client silent(server.port, "127.0.0.2");
    EXPECT_TRUE(server.waitConsole("connection from 127.0.0.2 (slot"));
}

TEST(Client, JsonPrintsTheServersOwnLines) {
    qt::Server server;
    std::string at = qt::serverArg(server.port);
    qt::ClientRun status = qt::runClient({"--server", at, "--json", "status"});
    EXPECT_EQ(status.status, 0) << status.err;
    // Compared as text rather than parsed, because --json promises the server's line as it was
    // sent, with one newline at its end.
    EXPECT_EQ(status.out,
              R"({"logs":true,"proto":1,"pw":true,"relay":{"max":10,"used":0},"rooms":[],"t":"welcome","you":"qorn_client"})"
              "\n");
    // Here the options follow the command, while the run above puts them first; both orders have
    // to work.
    qt::ClientRun rooms = qt::runClient({"rooms", "--json", "--server", at});
    EXPECT_EQ(rooms.status, 0) << rooms.err;
    EXPECT_EQ(rooms.out, R"({"relay":{"max":10,"used":0},"rooms":[],"t":"rooms"})"
                         "\n");
}

TEST(Client, RoomsOfAnEmptyServer) {
    qt::Server server;
    qt::ClientRun run = qt::runClient({"--server", qt::serverArg(server.port), "rooms"});
    EXPECT_EQ(run.status, 0) << run.err;
    // An empty list still gets the relay line, which comes from the reply's relay member and not
    // from the rooms.
    EXPECT_EQ(run.out, "no rooms\nrelay: 0 of 10 relay rooms in use\n");
}

TEST(Client, RoomsListsWhatPlayersCreated) {
    qt::Server server;
    qt::Client ann(server.port), bo(server.port);
    ann.hello("Ann", 2000);
    bo.hello("Bo", 2001);
    ann.sendLine({{"t", "create"}, {"name", "Ann's room"}});
    auto joined = ann.message(1000);
    // The first test guards the second, since an empty optional must not be dereferenced. A server
    // that answers with something else skips the test instead of failing it.
    if (!joined || (*joined)["t"] != "joined") GTEST_SKIP() << "this server cannot create rooms yet";
    bo.sendLine({{"t", "create"}, {"name", "Bo's secret"}, {"pw", "hunter2"}});
    // Waiting for the reply makes sure the second room exists before the client asks for the list;
    // otherwise the table could come out one row short.
    ASSERT_TRUE(bo.message());
    qt::ClientRun run = qt::runClient({"--server", qt::serverArg(server.port), "rooms"});
    EXPECT_EQ(run.status, 0) << run.err;
    // Room codes are made by the server, so Ann's is taken from her reply and set into the
    // pattern, while Bo's is matched by its shape alone.
    std::string code = (*joined)["id"];
    // Open rooms come before rooms with a password.
    std::regex expected("CODE  NAME         PLAYERS  HOST  PASSWORD  LOCKED\n" + code +
                        "  Ann's room   1/4      Ann   no        no\n"
                        "[A-Z0-9]{4}  Bo's secret  1/4      Bo    yes       no\n"
                        "relay: 0 of 10 relay rooms in use\n");
    EXPECT_TRUE(std::regex_match(run.out, expected)) << run.out;
}

TEST(Client, PingCountsRoundTrips) {
    qt::Server server;
    std::string at = qt::serverArg(server.port);
    qt::ClientRun run = qt::runClient({"--server", at, "ping", "-c", "3"});
    EXPECT_EQ(run.status, 0) << run.err;
    // This string becomes part of a regular expression, hence the escaped dots. It is repeated
    // three times below, so the match also counts the pongs: two or four of them would fail.
    std::string pong = "pong from " + std::string("127\\.0\\.0\\.1:") + std::to_string(server.port) +
                       ": time=[0-9.]+ ms\n";
    std::regex expected(pong + pong + pong + "3 pings: min [0-9.]+ ms, median [0-9.]+ ms, max [0-9.]+ ms\n");
    EXPECT_TRUE(std::regex_match(run.out, expected)) << run.out;

    qt::ClientRun asJson = qt::runClient({"--server", at, "ping", "-c", "5", "--json"});
    // ASSERT rather than EXPECT: after a failed run the output need not be JSON, and parsing it
    // would throw instead of showing the client's error text.
    ASSERT_EQ(asJson.status, 0) << asJson.err;
    json summary = json::parse(asJson.out);
    EXPECT_EQ(summary["count"], 5);
    EXPECT_EQ(summary["ms"].size(), 5u);
    // Times differ from run to run, so only their order is checked: min <= median <= max.
    EXPECT_LE(summary["min"].get<double>(), summary["median"].get<double>());
    EXPECT_LE(summary["median"].get<double>(), summary["max"].get<double>());
}

TEST(Client, UnreachableServerIsOneLineAndStatusOne) {
    uint16_t port = qt::freePort();  // nobody listens there
    qt::ClientRun run = qt::runClient({"--server", qt::serverArg(port), "status"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // The whole of stderr is compared, which holds the failure to one line that names the address
    // and the system's reason.
    EXPECT_EQ(run.err, "qorn_client: cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused\n");
}

TEST(Client, FullServerIsARefusalWithStatusThree) {
    qt::Server server({"--max-per-address", "0"});  // 161 connections from 127.0.0.1
    std::vector<qt::Client> players;
    // Reserving room for all 160 keeps emplace_back from reallocating and moving clients that are
    // already connected.
    players.reserve(160);
    // In steps well inside the listen backlog, so no connection waits for a SYN retry.
    for (int i = 0; i < 160; ++i) {
        players.emplace_back(server.port);
        players.back().hello();  // a connection without hello would make room for the newcomer
        // Waits after every eighth client, at i = 7, 15 and so on. Slots are handed out from 0 in
        // order of arrival, so seeing slot i means the whole batch is in. The last wait falls on i
        // = 159, so the server is known to be full when the loop ends.
        if (i % 8 == 7) {
            ASSERT_TRUE(server.waitConsole("(slot " + std::to_string(i) + ")", 5000)) << i;
        }
    }
    qt::ClientRun run = qt::runClient({"--server", qt::serverArg(server.port), "rooms"});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "qorn_client: 127.0.0.1:" + std::to_string(server.port) +
                           " refused the connection: the server is full\n");
}

// A listener that completes connections in the kernel but never says a word.
struct SilentListener {
    int fd = -1;
    uint16_t port = 0;
    SilentListener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, which asks the system for any free one; getsockname below reads
        // back which it chose. A fixed port could clash with another test.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Listening is enough for a client's connect to succeed, since the kernel finishes the
        // handshake without an accept. Clients therefore get past connecting and wait for an
        // answer.
        listen(fd, 4);
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd); }
};

TEST(Client, SilentServerTimesOutWithStatusFour) {
    SilentListener silent;
    uint64_t start = qt::nowMs();
    qt::ClientRun run = qt::runClient({"--server", qt::serverArg(silent.port), "--timeout", "0.3", "status"});
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.err, "qorn_client: 127.0.0.1:" + std::to_string(silent.port) +
                           " did not answer within 0.3 s (waiting for welcome)\n");
    // A lower bound shows that the client really waited instead of giving up early. It is 10 ms
    // under the 300 asked for, to allow for coarse clocks, and there is no upper bound that a busy
    // machine could break.
    EXPECT_GE(qt::nowMs() - start, 290u);
}

TEST(Client, ServerThatHangsUpIsStatusFive) {
    SilentListener listener;
    // Accepts one connection and closes it at once, like a server that is going down.
    std::thread closer([&] {
        pollfd p{listener.fd, POLLIN, 0};
        // The poll gives up after 5 s, so the thread ends even if the client never connects, and
        // the join below cannot hang. Accepting and closing in one step leaves no time for a
        // welcome.
        if (poll(&p, 1, 5000) == 1) ::close(accept(listener.fd, nullptr, nullptr));
    });
    qt::ClientRun run = qt::runClient({"--server", qt::serverArg(listener.port), "ping"});
    // The thread uses listener by reference and must be finished before that goes out of scope;
    // destroying a thread that was not joined would also end the program.
    closer.join();
    // A hang-up has a status apart from the silence above, 5 against 4, though both name the same
    // step they were waiting for.
    EXPECT_EQ(run.status, 5);
    EXPECT_EQ(run.err, "qorn_client: 127.0.0.1:" + std::to_string(listener.port) +
                           " closed the connection (waiting for welcome)\n");
}

TEST(Client, BadCommandLineIsStatusTwo) {
    qt::ClientRun run = qt::runClient({"frobnicate"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "qorn_client: unknown argument 'frobnicate' (see qorn_client --help)\n");
    qt::ClientRun help = qt::runClient({"--help"});
    EXPECT_EQ(help.status, 0);
    // Help that was asked for goes to stdout with status 0, while the refusal above goes to stderr
    // with 2.
    EXPECT_EQ(help.out, qc::CLIENT_HELP);
}

TEST(Client, VersionIsOneLine) {
    qt::ClientRun run = qt::runClient({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, qc::CLIENT_VERSION_TEXT);
    EXPECT_EQ(run.err, "");
    // The constant alone would accept any text, so the pattern also holds it to the name, three
    // dotted numbers and one newline.
    EXPECT_TRUE(std::regex_match(run.out, std::regex("qorn_client [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << run.out;
}

}  // namespace
