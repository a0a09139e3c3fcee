// The process as an operator sees it: help, exit statuses, banner, log folder, quiet, stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "server/config.h"
#include "tests/support/harness.h"
#include "tests/support/rooms.h"

namespace {

// stat() follows symbolic links, so a link to a folder counts as one; a missing path gives false
// rather than an error.
bool isDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

TEST(Lifecycle, HelpTextBytesAndStatus) {
    for (const char* flag : {"--help", "-h"}) {
        // --quiet stands before the flag, so this also shows that quiet does not silence the help
        // text.
        qt::RunResult run = qt::runServer({"--quiet", flag});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, HELP_TEXT);
    }
    // The comparison above holds whatever HELP_TEXT says, so this pins its first line: 47
    // characters and the newline make the 48.
    EXPECT_EQ(std::string(HELP_TEXT).substr(0, 48), "qorn_server -- signaling for the qorn co-op mod\n");
}

TEST(Lifecycle, UnknownArgumentsEndWithStatusTwo) {
    // One option that does not exist, and one that does but lacks its value. Both get the same
    // message, and in both the last argument is the one named.
    for (std::vector<std::string> args : {std::vector<std::string>{"--quiet", "--bogus"},
                                          std::vector<std::string>{"--port"}}) {
        qt::RunResult run = qt::runServer(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.output, "unknown argument '" + args.back() + "' (see qorn_server --help)\n");
    }
}

TEST(Lifecycle, TakenPortEndsWithStatusOne) {
    qt::Server first;
    std::string folder = qt::makeTempDir();
    // `first` lives until the test ends, so its port is still held while the second server tries
    // to bind it.
    qt::RunResult run = qt::runServer({"--quiet", "--port", std::to_string(first.port), "--logdir", folder});
    EXPECT_EQ(run.status, 1);
    // Error 98 is EADDRINUSE on Linux; other systems number it differently.
    EXPECT_EQ(run.output, "bind " + std::to_string(first.port) +
                              " failed (error 98) -- is another server already running?\n");
    qt::removeTree(folder);
}

TEST(Lifecycle, BannerCountsUploadFoldersInTheTrimmedLogFolder) {
    std::string root = qt::makeTempDir();
    std::string folder = root + "/store";
    mkdir(folder.c_str(), 0750);
    // These three folders and the link made below give the 4 in the banner. The two loose files
    // add nothing to that count, nor to its 0 bytes.
    for (const char* sub : {"/a", "/b", "/c"}) mkdir((folder + sub).c_str(), 0750);
    std::ofstream(folder + "/one.txt") << "x";
    std::ofstream(folder + "/two.txt") << "y";
    ASSERT_EQ(symlink((folder + "/a").c_str(), (folder + "/link").c_str()), 0);  // followed: counts too
    qt::ServerOptions options;
    // The banner must show the path without these slashes.
    options.logDir = folder + "///";
    qt::Server server(options);
    const std::string& console = server.console();
    // The time differs on each run, so a pattern checks the form of the stamp and plain searches
    // check the exact text after it.
    std::regex stamp(R"(^\[\d\d:\d\d:\d\d\] game logs from players are stored in )");
    EXPECT_TRUE(std::regex_search(console, stamp)) << console;
    EXPECT_NE(console.find("game logs from players are stored in " + folder + " (4 already there, 0 bytes of at most 2048 MB)\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("] qorn signaling server listening on 0.0.0.0:" + std::to_string(server.port) + "\n"),
              std::string::npos);
    EXPECT_NE(console.find("] rooms hold up to 4 players; up to 10 rooms may use this server as the carrier "
                           "(32 KB/s each)\n"),
              std::string::npos);
    EXPECT_NE(console.find("] stop with Ctrl+C (or SIGTERM)\n"), std::string::npos);
    EXPECT_EQ(server.stop(), 0);
    qt::removeTree(root);
}

TEST(Lifecycle, LogFolderIsCreatedWithItsParents) {
    std::string root = qt::makeTempDir();
    qt::ServerOptions options;
    options.logDir = root + "/deep/er/logs";
    // The banner must show both numbers, and the welcome repeats the room limit as "max":3.
    options.args = {"--relay-rooms", "3", "--relay-kbps", "5"};
    qt::Server server(options);
    EXPECT_TRUE(isDirectory(root + "/deep/er/logs"));
    EXPECT_TRUE(server.waitConsole("(0 already there, 0 bytes of at most 2048 MB)"));
    EXPECT_TRUE(server.waitConsole("up to 3 rooms may use this server as the carrier (5 KB/s each)"));
    qt::Client client(server.port);
    EXPECT_EQ(client.hello("host"),
              R"({"logs":true,"proto":1,"pw":true,"relay":{"max":3,"used":0},"rooms":[],"t":"welcome","you":"host"})");
    qt::removeTree(root);
}

TEST(Lifecycle, DefaultLogFolderIsBesideTheProgram) {
    std::string root = qt::makeTempDir();
    // The default folder follows the program's own location, so running a copy keeps qorn_logs
    // inside the temporary root.
    std::string copy = root + "/qorn_server";
    std::string command = std::string("cp '") + QORN_SERVER_PATH + "' '" + copy + "'";
    ASSERT_EQ(system(command.c_str()), 0);
    qt::ServerOptions options;
    options.withLogDir = false;
    options.binary = copy;
    {
        // The inner scope destroys the server before the tree that holds its binary and its logs
        // is removed.
        qt::Server server(options);
        EXPECT_TRUE(server.waitConsole("game logs from players are stored in " + root + "/qorn_logs (0 already there, 0 bytes of at most 2048 MB)"));
        EXPECT_TRUE(isDirectory(root + "/qorn_logs"));
    }
    qt::removeTree(root);
}

TEST(Lifecycle, QuietPrintsNothingForAFullRun) {
    qt::ServerOptions options;
    options.args = {"--quiet"};
    qt::Server server(options);
    {
        qt::Client client(server.port);
        // A line that is not JSON gets an error but does not end the connection: the hello below
        // uses the same client.
        client.send("nonsense\n");
        EXPECT_EQ(client.line(), R"({"msg":"that line is not a JSON object","t":"error"})");
        client.hello("q");
        client.send("{\"t\":\"nope\"}\n");
        // Waiting for the reply makes sure the unknown type was handled before the client goes
        // away.
        EXPECT_TRUE(client.line().has_value());
    }
    // Gives the server time to notice the client leaving, so that the disconnect falls under the
    // silence check too.
    usleep(200000);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.console(), "");
}

TEST(Lifecycle, SigtermDisconnectsEveryPeerThenExitsZero) {
    qt::Server server;
    qt::Client a(server.port), b(server.port), c(server.port);
    a.hello("alpha");
    b.hello("beta");
    // `c` never says hello, so no reply shows that the server has taken it in. Stopping too early
    // could leave fewer than three peers to disconnect.
    ASSERT_TRUE(server.waitConsole("(slot 2)"));
    EXPECT_EQ(server.stop(SIGTERM), 0);
    const std::string& console = server.console();
    size_t alpha = console.find("peer 'alpha' (127.0.0.1) disconnected");
    size_t beta = console.find("peer 'beta' (127.0.0.1) disconnected");
    // A peer that gave no name is printed as '?'.
    size_t nameless = console.find("peer '?' (127.0.0.1) disconnected");
    ASSERT_NE(alpha, std::string::npos);
    ASSERT_NE(beta, std::string::npos);
    ASSERT_NE(nameless, std::string::npos);
    EXPECT_LT(alpha, beta);  // index order
    EXPECT_LT(beta, nameless);
    // With the three finds above, this means one line for each peer and no repeats.
    EXPECT_EQ(server.countConsole("disconnected"), 3u);
    EXPECT_TRUE(a.closedWithin(1000));
}

// Room codes come from the C library's generator: each start seeds it anew, so two
// servers do not hand out the same codes in the same order.
TEST(Lifecycle, EachStartDrawsItsOwnRoomCodes) {
    std::vector<std::string> firstCodes;
    for (int run = 0; run < 2; ++run) {
        // Built inside the loop, so each pass gets a new process and with it a new seed.
        qt::Server server;
        qt::Client host = rt::peer(server, "host");
        std::string codes;
        for (int room = 0; room < 3; ++room) {
            codes += rt::create(host) + " ";
            host.sendLine({{"t", "leave"}});
            // Reads the answer to the leave, so that it is not taken for the answer to the next
            // create.
            rt::lineOf(host);
        }
        firstCodes.push_back(codes);
    }
    // All three codes are compared as one string, so a single code that happens to match does not
    // fail the test.
    EXPECT_NE(firstCodes[0], firstCodes[1]);
}

TEST(Lifecycle, SigintWhileIdleEndsWithinATurn) {
    qt::Server server;
    uint64_t start = qt::nowMs();
    EXPECT_EQ(server.stop(SIGINT), 0);
    // The time runs from before the signal until stop() has returned the exit status.
    EXPECT_LT(qt::nowMs() - start, 2000u);
}

TEST(Lifecycle, PortZeroLetsTheSystemChooseAndTheBannerSaysWhich) {
    // "000" must also be read as the number zero.
    for (const char* zero : {"0", "000"}) {
        SCOPED_TRACE(zero);
        qt::ServerOptions options;
        // The only --port is then the one in args.
        options.withPort = false;
        options.args = {"--port", zero};
        qt::Server server(options);
        std::string console = server.console();
        size_t at = console.find("listening on 0.0.0.0:");
        ASSERT_NE(at, std::string::npos) << console;
        int port = atoi(console.c_str() + at + 21);
        // A banner that merely repeated the requested 0 would fail here; the connection below then
        // shows that the printed port is the real one.
        EXPECT_GT(port, 0);
        qt::Client client{uint16_t(port)};
        ASSERT_TRUE(client.connected());
        EXPECT_NE(client.hello().find("\"t\":\"welcome\""), std::string::npos);
    }
}
