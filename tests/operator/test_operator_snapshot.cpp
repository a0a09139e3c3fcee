// The operator's tables through a snapshot, in-process: fair shares, a ban list with a
// timed ban kept in a file, an admin connection holding half a request and unsent
// replies, a scraper half way through its request, and a drain. Read back, they are
// what was written (a second snapshot is the same bytes) and they go on working: the
// replies still queued arrive, the half request is answered, the scrape is served, an
// edit of the ban file made before is still found. A damaged snapshot is refused with
// nothing of it put in place and no descriptor closed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "operator/admin.h"
#include "operator/bans.h"
#include "operator/fair_share.h"
#include "operator/lifecycle.h"
#include "operator/metrics_http.h"
#include "operator/operator_snapshot.h"
#include "server/config.h"
#include "server/poller.h"
#include "server/snapshot.h"
#include "tests/support/harness.h"
#include "tests/support/slot_peers.h"

namespace {

std::string writeOperator(std::vector<int>& fds) {
    auto sections = operatorSnapshotSections();
    return writeSnapshot(sections, fds);
}

bool readOperator(const std::string& payload, const std::vector<int>& fds, std::string& why) {
    auto sections = operatorSnapshotSections();
    return readSnapshot(sections, payload.data(), payload.size(), fds, why);
}

// The descriptor `after` holds that `before` does not (the one just accepted).
int newDescriptor(const std::vector<int>& before, const std::vector<int>& after) {
    for (int fd : after)
        if (std::find(before.begin(), before.end(), fd) == before.end()) return fd;
    return -1;
}

bool readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
}

// Everything the peer has already sent, without waiting.
std::string drain(int fd) {
    std::string got;
    char chunk[65536];
    for (int i = 0; i < 10000; ++i) {
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) break;
        got.append(chunk, size_t(n));
    }
    return got;
}

size_t lines(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

bool descriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

void serve(int fd, uint32_t ready) { ASSERT_TRUE(serveWatch(watchToken(fd), ready)) << "fd " << fd << " not watched"; }

class OperatorSnapshot : public ::testing::Test {
protected:
    void SetUp() override {
        config.quiet = true;
        dir = qt::makeTempDir();
        config.bansFile = dir + "/bans.txt";
        config.adminSocket = dir + "/admin.sock";
        config.metricsAddress = "127.0.0.1";
        config.metricsPort = qt::freePort();
        resetFairShares();
    }
    void TearDown() override {
        closeAdmin();
        closeMetricsEndpoint();
        peers.closeAll();
        serverBans(wallNow()) = BanList();
        lifecycle.drain = Drain{};
        config.bansFile.clear();
        config.adminSocket.clear();
        config.metricsPort = 0;
        resetFairShares();
        qt::removeTree(dir);
    }
    std::string dir;
    qt::SlotPeers peers;
};

}  // namespace

TEST_F(OperatorSnapshot, EveryTableReadsBackAndGoesOnWorking) {
    const int64_t now = wallNow();
    // Fair shares: one connection in its greeting time, and an address that has lost one.
    int waiting = peers.open("198.51.100.7");
    int silent = peers.open("198.51.100.8");
    ASSERT_GE(waiting, 0);
    ASSERT_GE(silent, 0);
    noteAccepted(waiting);
    noteAccepted(silent);
    disconnectSlot(silent);  // ends without a hello: a loss of its address

    // Bans kept in a file with a line of the operator's own, one timed and one not.
    std::ofstream(config.bansFile) << "# the operator's note\n";
    ASSERT_EQ(openBans(now), "");
    EXPECT_EQ(adminReply(R"({"t":"ban","address":"203.0.113.0/24","for":"30m","reason":"flood"})")["t"], "ban");
    EXPECT_EQ(adminReply(R"({"t":"ban","address":"192.0.2.9"})")["t"], "ban");

    // The admin socket, and one connection that leaves its replies unread and is half
    // way through its next request. It is the second of the table, the first having
    // closed: a reply owed to it is found at its index.
    ASSERT_EQ(openAdmin(), "");
    std::vector<int> before;
    writeOperator(before);
    ASSERT_EQ(before.size(), 1u);
    const int adminListener = before[0];
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", config.adminSocket.c_str());
    auto connectAdmin = [&](int& client, int& connection) {
        client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        std::vector<int> held, now;
        writeOperator(held);
        serve(adminListener, IO_READ);
        writeOperator(now);
        connection = newDescriptor(held, now);
        ASSERT_GE(connection, 0);
    };
    int first = -1, firstConnection = -1, admin = -1, adminConnection = -1;
    connectAdmin(first, firstConnection);
    connectAdmin(admin, adminConnection);
    close(first);
    ASSERT_TRUE(readable(firstConnection, 1000));
    serve(firstConnection, IO_READ);
    std::vector<int> withAdmin;
    writeOperator(withAdmin);
    ASSERT_EQ(withAdmin, (std::vector<int>{std::min(adminListener, adminConnection),
                                           std::max(adminListener, adminConnection)}));
    int small = 4096;
    setsockopt(adminConnection, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string requests;
    for (int i = 0; i < 200; ++i) requests += "{\"t\":\"info\"}\n";
    requests += "{\"t\":\"in";
    ASSERT_EQ(send(admin, requests.data(), requests.size(), 0), ssize_t(requests.size()));
    ASSERT_TRUE(readable(adminConnection, 1000));
    serve(adminConnection, IO_READ);
    std::string replies = drain(admin);
    ASSERT_LT(lines(replies), 200u) << "every reply went out: nothing is left queued";

    // The metrics endpoint, and a scraper whose request head has not ended.
    openMetricsEndpoint();
    ASSERT_EQ(metricsFault()[0], '\0');
    writeOperator(before);
    const int metricsListener = newDescriptor(withAdmin, before);
    ASSERT_GE(metricsListener, 0);
    int scraper = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(config.metricsPort);
    endpoint.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(scraper, reinterpret_cast<sockaddr*>(&endpoint), sizeof endpoint), 0);
    ASSERT_TRUE(readable(metricsListener, 1000));
    serve(metricsListener, IO_READ);
    std::vector<int> withScraper;
    writeOperator(withScraper);
    const int scraperConnection = newDescriptor(before, withScraper);
    ASSERT_GE(scraperConnection, 0);
    const std::string head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_EQ(send(scraper, head.data(), head.size(), 0), ssize_t(head.size()));
    ASSERT_TRUE(readable(scraperConnection, 1000));
    serve(scraperConnection, IO_READ);
    const uint64_t scrapedBefore = scrapeMetrics.requests[SCRAPE_OK];

    // A drain under way.
    const json drainReplied = drainCommand(json{{"t", "drain"}, {"seconds", 300}});
    ASSERT_EQ(drainReplied["t"], "drain");
    const Drain drainBefore = lifecycle.drain;
    const json infoBefore = infoCommand(2);

    std::vector<int> fds;
    const std::string payload = writeOperator(fds);
    EXPECT_EQ(fds.size(), 4u);  // the two listeners and the two connections

    // What can be emptied from outside is, so that the reading has to put it back.
    resetFairShares();
    serverBans(now) = BanList();
    lifecycle.drain = Drain{};
    scrapeMetrics = ScrapeMetrics{};
    std::string why;
    ASSERT_TRUE(readOperator(payload, fds, why)) << why;
    std::vector<int> again;
    EXPECT_TRUE(writeOperator(again) == payload) << "a second snapshot differs from the first";
    EXPECT_EQ(again, fds);

    // Field by field where it is seen from outside.
    EXPECT_TRUE(lifecycle.drain.active);
    EXPECT_EQ(lifecycle.drain.deadlineMs, drainBefore.deadlineMs);
    EXPECT_EQ(infoCommand(2)["started"], infoBefore["started"]);
    BanList& bans = serverBans(now);
    ASSERT_EQ(bans.count, 2);
    int timed = findBan(bans, 0xCB007100u, 24);  // the index was made anew
    ASSERT_GE(timed, 0);
    EXPECT_FALSE(bans.entries[size_t(timed)].forever);
    EXPECT_GT(bans.entries[size_t(timed)].until, now + 29 * 60);
    EXPECT_STREQ(bans.entries[size_t(timed)].reason, "flood");
    EXPECT_GE(coveringBan(bans, 0xCB007107u, now), 0);
    EXPECT_GE(coveringBan(bans, 0xC0000209u, now), 0);
    EXPECT_LT(coveringBan(bans, 0xC000020Au, now), 0);
    EXPECT_EQ(bans.firstEnd, bans.entries[size_t(timed)].until);
    EXPECT_EQ(scrapeMetrics.requests[SCRAPE_OK], scrapedBefore);

    // The replies still queued arrive once the socket takes them, then the half request
    // is answered when its end comes.
    for (int i = 0; i < 1000 && lines(replies) < 200; ++i) {
        serve(adminConnection, IO_WRITE);
        replies += drain(admin);
    }
    EXPECT_EQ(lines(replies), 200u);
    EXPECT_EQ(json::parse(replies.substr(0, replies.find('\n')))["t"], "info");
    ASSERT_EQ(send(admin, "fo\"}\n", 5, 0), 5);
    ASSERT_TRUE(readable(adminConnection, 1000));
    serve(adminConnection, IO_READ);
    std::string last;
    for (int i = 0; i < 1000 && lines(last) < 1; ++i) {
        if (!readable(admin, 10)) serve(adminConnection, IO_WRITE);
        last += drain(admin);
    }
    ASSERT_EQ(lines(last), 1u);
    EXPECT_EQ(json::parse(last)["t"], "info");
    EXPECT_EQ(json::parse(last)["drain"]["active"], true);

    // The scrape's head ends and it is answered.
    ASSERT_EQ(send(scraper, "\r\n", 2, 0), 2);
    ASSERT_TRUE(readable(scraperConnection, 1000));
    serve(scraperConnection, IO_READ);
    ASSERT_TRUE(readable(scraper, 1000));
    std::string response = drain(scraper);
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response.substr(0, 80);
    EXPECT_EQ(scrapeMetrics.requests[SCRAPE_OK], scrapedBefore + 1);

    // The file's state came too: an edit made by hand is still found before a change.
    EXPECT_EQ(banChangeRefusal(), "");
    std::ofstream(config.bansFile, std::ios::app) << "198.51.100.0/24 forever\n";
    EXPECT_NE(banChangeRefusal().find("was changed since the server read it"), std::string::npos);
    close(admin);
    close(scraper);
}

TEST_F(OperatorSnapshot, ADamagedSnapshotIsRefusedWithNothingPutInPlace) {
    const int64_t now = wallNow();
    std::ofstream(config.bansFile) << "";
    ASSERT_EQ(openBans(now), "");
    EXPECT_EQ(adminReply(R"({"t":"ban","address":"203.0.113.0/24","for":"1h"})")["t"], "ban");
    ASSERT_EQ(openAdmin(), "");
    drainCommand(json{{"t", "drain"}, {"seconds", 60}});
    std::vector<int> fds;
    const std::string good = writeOperator(fds);
    ASSERT_EQ(fds.size(), 1u);

    // A ban whose prefix no range has, written as a damaged process would have.
    serverBans(now).entries[0].bits = 33;
    std::vector<int> unused;
    const std::string badBits = writeOperator(unused);
    serverBans(now).entries[0].bits = 24;

    struct Case {
        const char* what;
        std::string payload;
        std::vector<int> fds;
    };
    const std::vector<Case> cases = {
        {"cut short", good.substr(0, good.size() - 5), fds},
        {"cut inside the first section", good.substr(0, 40), fds},
        {"a byte too many", good + "x", fds},
        {"the listener not sent", good, {}},
        {"a foreign section first", "QQQQ" + good.substr(4), fds},
        {"a ban's prefix out of range", badBits, fds},
    };
    for (const Case& c : cases) {
        // Emptied, so that anything the reading put in place would show.
        serverBans(now) = BanList();
        lifecycle.drain = Drain{};
        std::string why;
        EXPECT_FALSE(readOperator(c.payload, c.fds, why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        EXPECT_EQ(serverBans(now).count, 0) << c.what << ": " << why;
        EXPECT_FALSE(lifecycle.drain.active) << c.what << ": " << why;
        EXPECT_TRUE(descriptorOpen(fds[0])) << c.what;
    }
    std::string why;
    ASSERT_TRUE(readOperator(good, fds, why)) << why;
    EXPECT_EQ(serverBans(now).count, 1);
    EXPECT_TRUE(lifecycle.drain.active);
}
