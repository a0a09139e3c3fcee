// How many console lines one connection's errors and one address's peers may print:
// the rules as pure functions with the clock passed in, and the real server's console
// under floods of bad lines and reconnects. A second address is another loopback
// source address (127.0.0.2 and on).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/console.h"
#include "server/console_limits.h"
#include "server/slots.h"
#include "tests/support/harness.h"
#include "tests/support/rooms.h"

namespace {

using json = nlohmann::json;
using rt::lineOf;

const std::string PONG = R"({"t":"pong"})";
const std::string NOT_JSON = R"({"msg":"that line is not a JSON object","t":"error"})";

// Where `needle` occurs for the n-th time (from 1), or npos.
size_t nthPosition(const std::string& text, const std::string& needle, int n) {
    size_t at = std::string::npos;
    for (int i = 0; i < n; ++i) {
        at = text.find(needle, at == std::string::npos ? 0 : at + 1);
        if (at == std::string::npos) break;
    }
    return at;
}

}  // namespace

TEST(ConsoleErrorLines, TenInAnyTenSecondsThenOneSummaryThenTenSecondsOfSilence) {
    const struct {
        uint64_t now;
        ErrorLine line;
    } steps[] = {
        // Five early and five late lines: the eleventh is within 10 s of the sixth.
        {0, ERROR_LINE_SHOWN},     {1, ERROR_LINE_SHOWN},     {2, ERROR_LINE_SHOWN},
        {3, ERROR_LINE_SHOWN},     {4, ERROR_LINE_SHOWN},     {9000, ERROR_LINE_SHOWN},
        {9001, ERROR_LINE_SHOWN},  {9002, ERROR_LINE_SHOWN},  {9003, ERROR_LINE_SHOWN},
        {9004, ERROR_LINE_SHOWN},
        {9999, ERROR_LINE_SUMMARY},  // the first line is still within 10 s
        {10000, ERROR_LINE_HIDDEN},  {19998, ERROR_LINE_HIDDEN},
        {19999, ERROR_LINE_SHOWN},   // ten seconds after the summary
        {20000, ERROR_LINE_SHOWN},   {20001, ERROR_LINE_SHOWN},   {20002, ERROR_LINE_SHOWN},
        {20003, ERROR_LINE_SHOWN},   {20004, ERROR_LINE_SHOWN},   {20005, ERROR_LINE_SHOWN},
        {20006, ERROR_LINE_SHOWN},   {20007, ERROR_LINE_SHOWN},   {20008, ERROR_LINE_SHOWN},
        {20009, ERROR_LINE_SUMMARY},
    };
    ErrorLineWindow window;
    int step = 0;
    for (const auto& s : steps) EXPECT_EQ(nextErrorLine(window, s.now), s.line) << "step " << step++ << " at " << s.now;
    EXPECT_EQ(window.hidden, 4u);

    // Lines that come slower than one a second are all shown.
    ErrorLineWindow slow;
    for (uint64_t t = 0; t < 100; ++t) EXPECT_EQ(nextErrorLine(slow, 1000 + t * 1001), ERROR_LINE_SHOWN) << t;
}

TEST(ConsoleAddressLines, FiftyInAnyTenSecondsPerAddressThenOneSummary) {
    auto table = std::make_unique<AddressLineTable>();
    const uint32_t noisy = 0xCB007107, quiet = 0xCB007108;
    // Half the budget early and half late: the next line is within 10 s of the first.
    for (int i = 0; i < ADDRESS_LINES_SHOWN; ++i)
        EXPECT_EQ(nextAddressLine(*table, noisy, i < 25 ? uint64_t(i) : uint64_t(9000 + i)), ERROR_LINE_SHOWN) << i;
    const struct {
        uint32_t address;
        uint64_t now;
        ErrorLine line;
    } steps[] = {
        {noisy, 9999, ERROR_LINE_SUMMARY},  // the first line is still within 10 s
        {quiet, 9999, ERROR_LINE_SHOWN},    // another address has its own budget
        {noisy, 10000, ERROR_LINE_HIDDEN},
        {noisy, 19998, ERROR_LINE_HIDDEN},
        {noisy, 19999, ERROR_LINE_SHOWN},   // ten seconds after the summary
    };
    int step = 0;
    for (const auto& s : steps)
        EXPECT_EQ(nextAddressLine(*table, s.address, s.now), s.line) << "step " << step++ << " at " << s.now;

    // Lines slower than five a second are all shown.
    for (uint64_t t = 0; t < 200; ++t)
        EXPECT_EQ(nextAddressLine(*table, quiet, 30000 + t * 201), ERROR_LINE_SHOWN) << t;
}

TEST(ConsoleAddressLines, MemoryIsBoundedAndTheQuietestAddressGivesWay) {
    auto table = std::make_unique<AddressLineTable>();
    const uint32_t noisy = 0xCB007107;
    for (int i = 0; i <= ADDRESS_LINES_SHOWN; ++i) nextAddressLine(*table, noisy, 1000);  // the last is the summary
    // Many more addresses than records, one line each and all newer: the address in
    // its silence outlives every one of them.
    for (uint32_t a = 0; a < uint32_t(LINE_RECORDS) * 3; ++a)
        EXPECT_EQ(nextAddressLine(*table, 0xC0000000 + a, 1000 + a / 100), ERROR_LINE_SHOWN) << a;
    EXPECT_EQ(liveLineRecords(*table, 2000), LINE_RECORDS);
    EXPECT_EQ(nextAddressLine(*table, noisy, 2000), ERROR_LINE_HIDDEN);
    // Everything is forgotten once it has been quiet for 10 s.
    EXPECT_EQ(liveLineRecords(*table, 2000 + ADDRESS_LINE_WINDOW_MS), 0);
    EXPECT_EQ(nextAddressLine(*table, noisy, 2000 + ADDRESS_LINE_WINDOW_MS), ERROR_LINE_SHOWN);
}

TEST(ConsoleAddressLines, AddressesAtTheirLimitAreNeverForgottenWhenMoreCome) {
    auto table = std::make_unique<AddressLineTable>();
    // Every record taken by an address that has used its share, half of them into
    // their silence: a thousand newcomers find no record to take.
    for (uint32_t a = 0; a < uint32_t(LINE_RECORDS); ++a)
        for (int i = 0; i < ADDRESS_LINES_SHOWN + int(a % 2); ++i) nextAddressLine(*table, 0x0A000000 + a, 1000);
    for (uint32_t a = 0; a < 1000; ++a)
        EXPECT_EQ(nextAddressLine(*table, 0xC0000000 + a, 2000 + a), ERROR_LINE_SHOWN) << a;  // left to the budget
    for (uint32_t a = 0; a < uint32_t(LINE_RECORDS); ++a)
        EXPECT_EQ(nextAddressLine(*table, 0x0A000000 + a, 3000), a % 2 ? ERROR_LINE_HIDDEN : ERROR_LINE_SUMMARY) << a;
    // One record under its limit is the one that gives way.
    auto mixed = std::make_unique<AddressLineTable>();
    for (uint32_t a = 0; a < uint32_t(LINE_RECORDS); ++a)
        for (int i = 0; i <= (a == 7 ? 0 : ADDRESS_LINES_SHOWN); ++i) nextAddressLine(*mixed, 0x0A000000 + a, 1000);
    EXPECT_EQ(nextAddressLine(*mixed, 0xC0000000, 2000), ERROR_LINE_SHOWN);
    for (int i = 1; i < ADDRESS_LINES_SHOWN; ++i) nextAddressLine(*mixed, 0xC0000000, 2000);
    EXPECT_EQ(nextAddressLine(*mixed, 0xC0000000, 2000), ERROR_LINE_SUMMARY);  // it has a record of its own
    EXPECT_EQ(nextAddressLine(*mixed, 0x0A000000 + 6, 2000), ERROR_LINE_HIDDEN);
}

TEST(FairShares, AFloodOfBadLinesPrintsTenLinesAndOneSummary) {
    qt::Server server;
    qt::Client flooder = rt::peer(server, "Flood");
    std::string flood;
    for (int i = 0; i < 50; ++i) flood += "not json\n";
    flooder.send(flood + "{\"t\":\"ping\"}\n");
    for (int i = 0; i < 50; ++i) ASSERT_EQ(lineOf(flooder), NOT_JSON) << i;  // the peer gets every error
    EXPECT_EQ(lineOf(flooder), PONG);

    const std::string shown = "  !! that line is not a JSON object\n";
    const std::string summary = "  !! further errors to 'Flood' (127.0.0.1) not shown for 10 s\n";
    std::string console = server.console();
    EXPECT_EQ(server.countConsole(shown), 10u);
    EXPECT_EQ(server.countConsole(summary), 1u);
    EXPECT_LT(nthPosition(console, shown, 10), console.find(summary));

    // The cap is per connection: another one's error is printed.
    // The console line follows the reply, so each count waits for another line.
    qt::Client other(server.port, "127.0.0.2");
    other.send("still not json\n");
    EXPECT_EQ(lineOf(other), NOT_JSON);
    EXPECT_TRUE(server.waitCount(shown, 11));
    flooder.send("again\n");
    EXPECT_EQ(lineOf(flooder), NOT_JSON);
    other.send("and again\n");
    EXPECT_EQ(lineOf(other), NOT_JSON);
    EXPECT_TRUE(server.waitCount(shown, 12));
    EXPECT_EQ(server.countConsole(shown), 12u);
    EXPECT_EQ(server.countConsole(summary), 1u);
}

// A reconnect loop from one address prints the address's budget of lines and one
// summary, while another address is still heard; with the per-address cap off (a
// server behind a proxy) every line is printed.
TEST(FairShares, AReconnectLoopPrintsItsAddressBudgetAndOneSummary) {
    constexpr int LOOPS = 40;  // four lines each: connection, hello, error, disconnection
    const std::string summary = "  !! further lines about 127.0.0.2 not shown for 10 s\n";
    for (bool capped : {true, false}) {
        SCOPED_TRACE(capped ? "default limits" : "--max-per-address 0");
        qt::Server server(capped ? std::vector<std::string>{} : std::vector<std::string>{"--max-per-address", "0"});
        size_t before = server.countConsole("\n");
        for (int i = 0; i < LOOPS; ++i) {
            qt::Client guesser(server.port, "127.0.0.2");
            guesser.hello("G");
            guesser.send("not json\n");
            EXPECT_EQ(lineOf(guesser), NOT_JSON) << i;
        }
        if (!capped) {
            ASSERT_TRUE(server.waitCount("peer 'G' (127.0.0.2) disconnected", LOOPS));
        }
        qt::Client other = rt::peer(server, "Other");  // from 127.0.0.1
        std::string console = server.console();
        size_t otherAt = console.find("connection from 127.0.0.1 ");
        ASSERT_NE(otherAt, std::string::npos);
        size_t guesserLines = size_t(std::count(console.begin(), console.begin() + long(otherAt), '\n')) - before;
        if (capped) {
            EXPECT_EQ(guesserLines, size_t(ADDRESS_LINES_SHOWN) + 1);
            EXPECT_EQ(server.countConsole(summary), 1u);
            EXPECT_LT(console.find(summary), otherAt);
        } else {
            EXPECT_EQ(guesserLines, size_t(LOOPS) * 4);
            EXPECT_EQ(server.countConsole(summary), 0u);
        }
        EXPECT_EQ(server.countConsole("peer 'Other' (127.0.0.1) said hello"), 1u);
    }
}

// One request on the admin socket; its reply line, or "" when none came in 3 s.
std::string adminRequest(const std::string& path, const std::string& line) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, (line + "\n").data(), line.size() + 1, MSG_NOSIGNAL) == ssize_t(line.size() + 1)) {
        char chunk[4096];
        pollfd ready{fd, POLLIN, 0};
        while (reply.find('\n') == std::string::npos && poll(&ready, 1, 3000) > 0) {
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            reply.append(chunk, size_t(n));
        }
    }
    close(fd);
    return reply.substr(0, reply.find('\n'));
}

// Past the budget for the whole server, lines about peers are counted, not printed,
// and their count is reported; admin lines and the lines of the stop still print.
// Forty addresses each stay within their own cap of 50 lines, so that nothing but the
// budget holds the lines back.
TEST(FairShares, PeerLinesPastTheServersBudgetAreCountedWhileAdminAndStopLinesPrint) {
    constexpr int HOSTS = 40, ROOMS = 20;  // two lines a room (created, destroyed), two a host
    // The log folder is a subfolder, so that the ban file beside it is the test's own.
    const std::string dir = qt::makeTempDir(), socketPath = dir + "/admin.sock";
    qt::ServerOptions options;
    options.logDir = dir + "/logs";
    options.args = {"--admin-socket", socketPath};
    qt::Server server(options);
    std::string rooms;
    for (int i = 0; i < ROOMS; ++i) rooms += R"({"t":"create","name":"r"})" "\n" R"({"t":"leave"})" "\n";
    rooms += R"({"t":"ping"})" "\n";
    uint64_t start = qt::nowMs();
    std::vector<qt::Client> hosts;
    for (int h = 0; h < HOSTS; ++h) {
        qt::Client& host = hosts.emplace_back(server.port, ("127.0.0." + std::to_string(10 + h)).c_str());
        host.hello("Host");
        ASSERT_TRUE(host.send(rooms));
        int replies = 0;
        for (std::optional<std::string> line; replies < ROOMS * 8 && (line = host.line()) && *line != PONG;)
            ++replies;
        ASSERT_LT(replies, ROOMS * 8) << "no pong for host " << h;
    }
    uint64_t seconds = (qt::nowMs() - start) / 1000 + 1;
    EXPECT_EQ(adminRequest(socketPath, R"({"t":"ban","address":"127.0.0.9"})").find(R"({"ban":)"), 0u);
    EXPECT_TRUE(server.waitConsole("admin: banned 127.0.0.9 until lifted"));
    const std::string perAddress = " not shown for 10 s\n";
    EXPECT_EQ(server.countConsole(perAddress), 0u);
    auto shownAboutPeers = [&server] {
        return server.countConsole("connection from 127.0.0.") + server.countConsole("said hello") +
               server.countConsole("' created by 'Host'") + server.countConsole("destroyed -- host 'Host' left");
    };
    size_t shown = shownAboutPeers();
    EXPECT_LE(shown, size_t(PEER_LINE_BURST) + size_t(PEER_LINES_PER_SECOND) * seconds);
    EXPECT_LT(shown, size_t(HOSTS * (ROOMS * 2 + 2)));

    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.countConsole(") disconnected\n"), size_t(HOSTS));  // the stop's lines print
    // Every line about the peers was either printed or counted in a report.
    const std::string report = " console lines about peers not shown in the last 10 s\n";
    std::string console = server.console();
    size_t counted = 0;
    for (size_t at = console.find(report); at != std::string::npos; at = console.find(report, at + 1))
        counted += std::stoul(console.substr(console.rfind("  !! ", at) + 5));
    EXPECT_EQ(shownAboutPeers() + counted, size_t(HOSTS * (ROOMS * 2 + 2)));
    EXPECT_GT(counted, 0u);
    qt::removeTree(dir);
}
