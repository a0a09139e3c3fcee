// The console never holds the loop: lines wait in a bounded buffer while standard
// output would block, the overflow is counted and reported, and the descriptor that
// others share is never switched to non-blocking mode.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "server/config.h"
#include "server/console.h"
#include "tests/support/harness.h"

namespace {

const char* const LOST = " console lines were lost while standard output was blocked";

std::string drain(int fd) {
    std::string got;
    char chunk[65536];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) got.append(chunk, size_t(n));
    return got;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1)
        lines.push_back(text.substr(start, at - start));
    EXPECT_EQ(start, text.size()) << "a cut line";
    return lines;
}

// The numbered lines that arrived, and the count that the report line gives.
void countLines(const std::vector<std::string>& lines, int& numbered, long& reportedLost) {
    numbered = 0;
    reportedLost = 0;
    for (const std::string& line : lines) {
        ASSERT_EQ(line.substr(0, 1), "[");
        size_t at = line.find(LOST);
        if (at != std::string::npos) {
            reportedLost += std::stol(line.substr(line.find("!! ") + 3));
            continue;
        }
        EXPECT_NE(line.find("line " + std::to_string(numbered) + " "), std::string::npos) << line;
        ++numbered;
    }
}

TEST(Console, ABlockedPipeHoldsLinesCountsTheRestAndReportsThem) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    ASSERT_GT(fcntl(pipeFds[1], F_SETPIPE_SZ, 4096), 0);
    config.quiet = false;
    consoleWriteTo(pipeFds[1]);

    const int total = 3000;  // far more than the pipe and the buffer hold
    const std::string padding(60, '.');
    for (int i = 0; i < total; ++i) logLine("line %d %s", i, padding.c_str());
    // The description the writer shares with others stays blocking.
    EXPECT_EQ(fcntl(pipeFds[1], F_GETFL) & O_NONBLOCK, 0);

    std::string got;
    for (int round = 0; round < 10000; ++round) {
        std::string more = drain(pipeFds[0]);
        flushConsole();
        got += more;
        if (more.empty() && got.find(LOST) != std::string::npos) break;
    }
    got += drain(pipeFds[0]);
    int numbered = 0;
    long lost = 0;
    countLines(splitLines(got), numbered, lost);
    EXPECT_GT(lost, 0);
    EXPECT_GT(numbered, 0);
    EXPECT_EQ(numbered + lost, total);

    // Once drained, lines go straight out again.
    logLine("after");
    EXPECT_NE(drain(pipeFds[0]).find("] after\n"), std::string::npos);
    consoleWriteTo(1);
    config.quiet = true;
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(ConsoleBudget, ABurstOfAThousandThenAHundredASecond) {
    ConsoleBudget budget;
    int shown = 0;
    for (int i = 0; i < 1500; ++i) shown += spendPeerLine(budget, 5000);
    EXPECT_EQ(shown, PEER_LINE_BURST);
    const struct {
        uint64_t now;
        bool shown;
    } steps[] = {
        {5009, false},  // nine tenths of a line have come back
        {5010, true},   {5010, false}, {5030, true}, {5030, true}, {5030, false},
        {4000, false},  // a clock that went back gives nothing
    };
    int step = 0;
    for (const auto& s : steps) EXPECT_EQ(spendPeerLine(budget, s.now), s.shown) << "step " << step++;
    // A quiet spell fills the bucket again, never past the burst.
    shown = 0;
    for (int i = 0; i < 1500; ++i) shown += spendPeerLine(budget, 3600000);
    EXPECT_EQ(shown, PEER_LINE_BURST);
    // A line every millisecond for a minute: the burst, then a hundred a second.
    ConsoleBudget flood;
    shown = 0;
    for (uint64_t t = 0; t < 60000; ++t) shown += spendPeerLine(flood, 1000000 + t);
    EXPECT_EQ(shown, PEER_LINE_BURST + 100 * 60 - 1);  // the first millisecond refills nothing
}

TEST(ConsoleBudget, TheCountOfHiddenLinesIsReportedTenSecondsAfterTheFirst) {
    ConsoleBudget budget;
    budget.credit = 0;
    budget.refilledMs = 1000;
    EXPECT_EQ(takeHiddenLines(budget, 1000), 0u);  // nothing hidden, nothing due
    for (int i = 0; i < 7; ++i) EXPECT_FALSE(spendPeerLine(budget, 1000));
    const struct {
        uint64_t now;
        uint64_t hidden;  // lines spent just before, all hidden
        uint64_t reported;
    } steps[] = {
        {10999, 2, 0},  // the first hidden line is not yet 10 s old
        {11000, 0, 9},  {11001, 0, 0},  // reported once
        {12000, 3, 0},  {21999, 0, 0},  {22000, 1, 4},
    };
    int step = 0;
    for (const auto& s : steps) {
        budget.credit = 0;
        budget.refilledMs = s.now;
        for (uint64_t i = 0; i < s.hidden; ++i) EXPECT_FALSE(spendPeerLine(budget, s.now));
        EXPECT_EQ(takeHiddenLines(budget, s.now), s.reported) << "step " << step++;
    }
    // At the stop the count is reported at once.
    budget.credit = 0;
    budget.refilledMs = 23000;
    EXPECT_FALSE(spendPeerLine(budget, 23000));
    EXPECT_EQ(takeHiddenLines(budget, 23001, true), 1u);
}

// The real server, its standard output a pipe that nobody reads: it goes on
// answering, and what it printed meanwhile arrives whole, with the count of the rest.
TEST(Console, AServerWhoseConsoleIsNotReadKeepsAnswering) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    ASSERT_GT(fcntl(pipeFds[1], F_SETPIPE_SZ, 4096), 0);
    qt::ServerOptions options;
    options.waitReady = false;
    options.args = {"--max-per-address", "0"};
    int writer = pipeFds[1];
    options.beforeExec = [writer] { dup2(writer, 1); };
    qt::Server server(options);
    close(pipeFds[1]);

    std::optional<std::string> welcome;
    for (int attempt = 0; attempt < 200 && !welcome; ++attempt) {
        qt::Client probe(server.port);
        if (probe.connected()) welcome = probe.hello("probe");
        if (!welcome) usleep(20000);
    }
    ASSERT_TRUE(welcome);
    // Each visitor prints three lines: far past the pipe's 4 KiB and the 64 KiB held.
    for (int i = 0; i < 700; ++i) {
        qt::Client client(server.port);
        client.hello("visitor");
    }
    qt::Client pinger(server.port);
    pinger.hello("pinger");
    ASSERT_TRUE(pinger.send("{\"t\":\"ping\"}\n"));
    EXPECT_EQ(pinger.line(), R"({"t":"pong"})");

    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    std::string got;
    for (int round = 0; round < 300 && got.find(LOST) == std::string::npos; ++round) {
        got += drain(pipeFds[0]);
        usleep(10000);
    }
    EXPECT_NE(got.find(LOST), std::string::npos);
    EXPECT_EQ(server.stop(), 0);
    got += drain(pipeFds[0]);
    for (const std::string& line : splitLines(got)) EXPECT_EQ(line.substr(0, 1), "[") << line;
    close(pipeFds[0]);
}

}  // namespace
