// The upgrade that hands everything over, against the real binaries: a busy server is
// upgraded to the same binary and to one that reports another version, while a relayed
// game streams both ways, lobby players ping, a password room of four waits, an upload
// is half sent, admin connections are open and the metrics endpoint is scraped. Nobody
// may notice: no connection closes, every byte arrives once and in order, every ping is
// answered, the room and the upload go on in the new process, and the old process
// exits 0.
//
// The new process is the old one's child; once the old one exits it is reparented to
// this test, which asks to be the subreaper of its descendants, so that it can be waited
// for and stopped like the server the harness started.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/admin_client.h"
#include "tests/support/rooms.h"
#include "tests/support/upgrade.h"

namespace {

using qt::json;

const std::string PONG = R"({"t":"pong"})";
constexpr size_t RELAYED = size_t(64) << 20;   // each way
constexpr size_t UPLOADED = size_t(16) << 20;  // the upload's one file
constexpr size_t CHUNK = 2600;
constexpr int LOBBY = 20;

// Pings from every lobby player in rounds until told to stop: each round one ping each,
// then each pong; a ping the server loses shows as a round that never completes.
struct Pinger {
    std::vector<std::unique_ptr<qt::Client>> players;
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::atomic<int> unanswered{0};
    std::atomic<int> longestMs{0};
    std::thread thread;

    void start() {
        thread = std::thread([this] {
            uint64_t deadline = qt::nowMs() + 60000;
            for (int round = 0; round < 100000 && !stop && qt::nowMs() < deadline; ++round) {
                uint64_t began = qt::nowMs();
                for (auto& player : players) player->sendLine({{"t", "ping"}});
                for (auto& player : players) {
                    if (!awaitPong(*player)) ++unanswered;
                    if (unanswered > 0 && stop) break;
                }
                longestMs = std::max(longestMs.load(), int(qt::nowMs() - began));
                ++rounds;
                usleep(2000);
            }
        });
    }
    static bool awaitPong(qt::Client& player) {
        for (int skipped = 0; skipped < 32; ++skipped) {
            auto line = player.line(3000);
            if (!line) return false;
            if (*line == PONG) return true;
        }
        return false;
    }
    void finish() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    ~Pinger() { finish(); }
};

// Scrapes the metrics endpoint, a fresh connection each time, until told to stop.
struct Scraper {
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> scrapes{0};
    std::atomic<int> failures{0};
    std::thread thread;

    void start() {
        thread = std::thread([this] {
            uint64_t deadline = qt::nowMs() + 60000;
            for (int i = 0; i < 100000 && !stop && qt::nowMs() < deadline; ++i) {
                if (up::scrape(port, 5000).rfind("HTTP/1.1 200", 0) == 0) ++scrapes;
                else ++failures;
                usleep(5000);
            }
        });
    }
    void finish() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    ~Scraper() { finish(); }
};

struct UpgradeCase {
    const char* name;
    std::string path;     // empty: the default, the file the server was started from
    std::string version;  // what the new process reports
};

void PrintTo(const UpgradeCase& c, std::ostream* out) { *out << c.name; }

class Upgrade : public ::testing::TestWithParam<UpgradeCase> {};

TEST_P(Upgrade, NobodyNotices) {
    const UpgradeCase& c = GetParam();
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::string folder = qt::makeTempDir();
    std::string adminPath = folder + "/admin.sock";
    uint16_t metricsPort = qt::freePort();
    qt::ServerOptions options;
    options.args = {"--admin-socket",  adminPath,   "--metrics-port", std::to_string(metricsPort),
                    "--relay-kbps",    "2000000000", "--max-per-address", "0"};
    qt::Server server(options);
    const pid_t oldPid = server.pid;
    ASSERT_TRUE(server.waitConsole("metrics for Prometheus at http://"));

    // A relayed game.
    std::string code;
    rt::Member host = rt::createRelayRoom(server.port, "Host", code);
    rt::Member joiner = rt::joinRoom(server.port, "Joiner", code, {&host});
    rt::Pipe pipe = rt::openPipe(server.port, host, joiner);
    ASSERT_TRUE(pipe.linked);
    const std::string fromJoiner = rt::randomBytes(RELAYED, 1), fromHost = rt::randomBytes(RELAYED, 2);

    // A password room of four.
    qt::Client anna(server.port), ben(server.port), cleo(server.port), dag(server.port);
    anna.hello("Anna");
    ben.hello("Ben");
    cleo.hello("Cleo");
    dag.hello("Dag");
    std::string room = rt::create(anna, {{"name", "Friday"}, {"pw", "hunter2"}});
    ASSERT_FALSE(room.empty());
    rt::join(ben, room, {&anna}, {{"pw", "hunter2"}});
    rt::join(cleo, room, {&anna, &ben}, {{"pw", "hunter2"}});
    rt::join(dag, room, {&anna, &ben, &cleo}, {{"pw", "hunter2"}});

    // The lobby.
    Pinger pinger;
    for (int i = 0; i < LOBBY; ++i) {
        pinger.players.push_back(std::make_unique<qt::Client>(server.port));
        pinger.players.back()->hello(rt::numbered("P", i));
    }

    // An upload, half sent.
    const std::string file = up::patterned(UPLOADED, 7);
    qt::Client uploader(server.port);
    uploader.hello("Uploader");
    uploader.sendLine({{"t", "logbegin"}, {"files", {{{"name", "game.log"}, {"size", UPLOADED}}}}});
    ASSERT_EQ(uploader.line(), R"({"t":"logready"})");
    const size_t half = (UPLOADED / 2 / CHUNK) * CHUNK;
    ASSERT_TRUE(up::sendChunks(uploader, std::string_view(file).substr(0, half), CHUNK));
    uploader.sendLine({{"t", "ping"}});
    ASSERT_EQ(uploader.line(20000), PONG);

    // The operator: one connection that asks for the upgrade, one that just stays.
    qt::Admin asker(adminPath), idle(adminPath);
    ASSERT_GE(asker.fd, 0);
    ASSERT_GE(idle.fd, 0);
    ASSERT_EQ(idle.ask({{"t", "info"}}).value("version", ""), QORN_VERSION);
    // A scrape whose request is cut in two by the upgrade.
    int slowScrape = up::connectTcp(metricsPort);
    ASSERT_GE(slowScrape, 0);
    ASSERT_TRUE(up::sendAll(slowScrape, "GET /metrics HTTP/1.1\r\n"));

    Scraper scraper;
    scraper.port = metricsPort;
    scraper.start();
    pinger.start();
    up::Stream stream(*pipe.joinerEnd, *pipe.hostEnd, fromJoiner, fromHost, RELAYED / 4);
    stream.start();
    ASSERT_TRUE(stream.waitPaused(20000)) << "the relayed game did not reach its first quarter";

    // The upgrade, while every byte beyond the first quarter is still to come.
    json request = {{"t", "upgrade"}};
    if (!c.path.empty()) request["path"] = c.path;
    ASSERT_TRUE(asker.send(request.dump() + "\n"));
    stream.resume();
    std::string reply = asker.line(10000);
    json answer = json::parse(reply, nullptr, false);

    // The old process has exited 0, and a new one, of the expected version, serves.
    int status = -1;
    EXPECT_TRUE(up::waitExit(oldPid, status, 10000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::smatch found;
    std::string console = server.console();
    std::regex upgrading("upgrading to " + std::regex_replace(c.version, std::regex("[.+]"), "\\$&") +
                         R"( \(pid (\d+)\): ([^\n]*\d+ connections, [^\n]*1 upload))");
    ASSERT_TRUE(std::regex_search(console, found, upgrading)) << console;
    const pid_t newPid = pid_t(std::stol(found[1]));
    EXPECT_NE(newPid, oldPid);
    server.pid = newPid;  // ours to wait for and stop, as the subreaper
    ASSERT_TRUE(answer.is_object()) << reply << "\n" << server.console();
    ASSERT_EQ(answer.value("t", ""), "upgraded") << reply << "\n" << server.console();
    EXPECT_EQ(answer.value("version", ""), c.version);
    EXPECT_EQ(answer.value("from", ""), QORN_VERSION);
    EXPECT_EQ(answer.value("pid", 0), newPid);  // the answer came from the new process
    EXPECT_TRUE(server.waitConsole("upgraded from " QORN_VERSION ": " + found[2].str() + " taken in "))
        << server.console();
    EXPECT_EQ(kill(newPid, 0), 0);
    std::string expectedBinary = c.path.empty() ? QORN_SERVER_PATH : c.path;
    char exe[PATH_MAX] = {};
    ssize_t length = readlink(("/proc/" + std::to_string(newPid) + "/exe").c_str(), exe, sizeof exe - 1);
    char expectedReal[PATH_MAX] = {};
    ASSERT_NE(realpath(expectedBinary.c_str(), expectedReal), nullptr);
    EXPECT_EQ(std::string(exe, size_t(std::max<ssize_t>(length, 0))), expectedReal);

    // The relayed game: every byte once, in order, both ways.
    ASSERT_TRUE(stream.finish(30000)) << "relayed " << stream.joinerReceived.size() << " and "
                                      << stream.hostReceived.size() << " bytes";
    EXPECT_TRUE(stream.joinerReceived == fromHost);
    EXPECT_TRUE(stream.hostReceived == fromJoiner);

    // Every ping answered, rounds after the upgrade too.
    int roundsAtUpgrade = pinger.rounds;
    for (int i = 0; i < 300 && pinger.rounds < roundsAtUpgrade + 5; ++i) usleep(10000);
    pinger.finish();
    EXPECT_EQ(pinger.unanswered, 0);
    EXPECT_GE(pinger.rounds, roundsAtUpgrade + 5);
    scraper.finish();
    EXPECT_EQ(scraper.failures, 0);
    EXPECT_GT(scraper.scrapes, 0);
    ASSERT_TRUE(up::sendAll(slowScrape, "Host: 127.0.0.1\r\n\r\n"));
    std::string slow = up::readAll(slowScrape, 5000);
    EXPECT_EQ(slow.rfind("HTTP/1.1 200", 0), 0u) << slow.substr(0, 200);
    ::close(slowScrape);

    // The room: its four members, its password.
    std::string list = rt::listRooms(pinger.players[0] ? *pinger.players[0] : anna);
    json rooms = json::parse(list, nullptr, false);
    bool seen = false;
    if (rooms.is_object() && rooms.contains("rooms"))
        for (const json& r : rooms["rooms"])
            if (r.value("id", "") == room) {
                seen = true;
                EXPECT_EQ(r.value("players", 0), 4) << list;
                EXPECT_EQ(r.value("name", ""), "Friday") << list;
                EXPECT_EQ(r.value("pw", false), true) << list;
                EXPECT_EQ(r.value("host", ""), "Anna") << list;
            }
    EXPECT_TRUE(seen) << list;
    dag.sendLine({{"t", "leave"}});
    EXPECT_NE(rt::lineOf(dag).find("\"t\":\"rooms\""), std::string::npos);
    for (qt::Client* member : {&anna, &ben, &cleo}) EXPECT_NE(rt::lineOf(*member).find("\"event\":\"leave\""), std::string::npos);
    dag.sendLine({{"t", "join"}, {"room", room}, {"pw", "wrong"}});
    EXPECT_NE(rt::lineOf(dag).find("\"t\":\"error\""), std::string::npos);
    rt::join(dag, room, {&anna, &ben, &cleo}, {{"pw", "hunter2"}});

    // The upload finishes in the new process, into the same store, byte for byte.
    ASSERT_TRUE(up::sendChunks(uploader, std::string_view(file).substr(half), CHUNK));
    uploader.sendLine({{"t", "logend"}});
    json saved = json::parse(uploader.line(30000).value_or("null"), nullptr, false);
    ASSERT_TRUE(saved.is_object()) << server.console();
    ASSERT_EQ(saved.value("t", ""), "logsaved") << saved.dump();
    std::string stored = qt::readFile(server.logDir + "/" + saved.value("id", "") + "/f0_game.log");
    EXPECT_EQ(stored.size(), file.size()) << qt::listDir(server.logDir + "/" + saved.value("id", "")).size();
    EXPECT_TRUE(stored == file) << "the stored file differs from byte "
                                << std::mismatch(stored.begin(), stored.end(), file.begin(), file.end()).first - stored.begin();

    EXPECT_TRUE(server.waitConsole("upload from 'Uploader' (127.0.0.1) saved: " + saved.value("id", "") + " (16777216 bytes)"));

    // The operator's connections: both answered by the new process.
    EXPECT_EQ(idle.ask({{"t", "info"}}).value("version", ""), c.version);
    EXPECT_EQ(asker.ask({{"t", "players"}}).is_object(), true);

    // No connection was closed on the way: each still answers.
    for (qt::Client* client : {host.signaling.get(), joiner.signaling.get(), &anna, &ben, &cleo, &uploader}) {
        client->sendLine({{"t", "ping"}});
        EXPECT_TRUE(Pinger::awaitPong(*client));
    }
    EXPECT_EQ(server.stop(), 0);
    qt::removeTree(folder);
}

INSTANTIATE_TEST_SUITE_P(Binaries, Upgrade,
                         ::testing::Values(UpgradeCase{"SameBinary", "", QORN_VERSION},
                                           UpgradeCase{"AnotherVersion", QORN_NEXT_SERVER_PATH, QORN_NEXT_VERSION}),
                         [](const ::testing::TestParamInfo<UpgradeCase>& info) { return info.param.name; });

}  // namespace
