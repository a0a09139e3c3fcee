// Living under systemd: console lines marked with the journal's priorities when
// standard output is the journal, and the readiness datagrams to NOTIFY_SOCKET. The
// journal is stood in for by the test's own pipe, named in JOURNAL_STREAM; the
// service manager by a Unix datagram socket the test binds.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <csignal>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "server/console.h"
#include "tests/support/harness.h"
#include "tests/support/rooms.h"
#include "wiring/service_notify.h"

namespace {

// Runs the server with JOURNAL_STREAM naming the launching shell's standard output,
// the pipe the harness reads; `before` runs in that shell first (e.g. "exec 2>&1").
std::vector<std::string> journalLauncher(const std::string& before = "") {
    return {"/bin/sh", "-c", before + (before.empty() ? "" : "; ") +
                                 "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) exec \"$0\" \"$@\""};
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A datagram socket bound where NOTIFY_SOCKET will point.
struct Manager {
    int fd = -1;
    std::string dir;
    std::string path;

    Manager() : dir(qt::makeTempDir()), path(dir + "/notify") {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Manager() {
        if (fd >= 0) close(fd);
        qt::removeTree(dir);
    }
    // The next datagram, or "" after timeoutMs.
    std::string next(int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return "";
        char data[512];
        ssize_t n = recv(fd, data, sizeof data, 0);
        return n > 0 ? std::string(data, size_t(n)) : "";
    }
    // Every datagram already waiting, without waiting for more (at most 1000).
    std::vector<std::string> drainQueued() {
        std::vector<std::string> queued;
        for (int i = 0; i < 1000; ++i) {
            std::string datagram = next(0);
            if (datagram.empty()) break;
            queued.push_back(datagram);
        }
        return queued;
    }
    // Reads datagrams until one holds `wanted`: at most 40 of them, at most timeoutMs.
    bool waitFor(const std::string& wanted, int timeoutMs, std::vector<std::string>* seen = nullptr) {
        uint64_t deadline = qt::nowMs() + uint64_t(timeoutMs);
        for (int i = 0; i < 40 && qt::nowMs() < deadline; ++i) {
            std::string datagram = next(int(deadline - qt::nowMs()));
            if (seen && !datagram.empty()) seen->push_back(datagram);
            if (datagram.find(wanted) != std::string::npos) return true;
        }
        return false;
    }
};

}  // namespace

// ---- the journal ---------------------------------------------------------------

TEST(Journal, StreamIdentityIsDeviceColonInode) {
    const struct {
        const char* variable;
        bool names;
    } cases[] = {
        {"8:1234", true},  {"8:1235", false}, {"9:1234", false},  {"8:1234x", false}, {"8", false},
        {":1234", false},  {"8:", false},     {"", false},        {nullptr, false},   {"8:1234:5", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(journalStreamNames(c.variable, 8, 1234), c.names) << (c.variable ? c.variable : "(unset)");
}

// Every line's own case is in tests/server/test_console_priorities.cpp.
TEST(Journal, LinePriorities) {
    EXPECT_EQ(linePriority("!! select failed (error 4)"), PRIORITY_FAILURE);
    EXPECT_EQ(linePriority("!! slot 3: a socket option did not take (error 22)"), PRIORITY_WARNING);
    EXPECT_EQ(linePriority("  !! send hello first"), PRIORITY_INFO);  // told to one player
    EXPECT_EQ(linePriority("connection from 127.0.0.1 (slot 0)"), PRIORITY_INFO);
    EXPECT_EQ(linePriority(" !! one space"), PRIORITY_INFO);
    EXPECT_EQ(linePriority("room K7QM: 'a!!' joined (2/4)"), PRIORITY_INFO);
    EXPECT_EQ(linePriority(""), PRIORITY_INFO);
}

TEST(Journal, EveryConsoleLineCarriesItsPriority) {
    qt::ServerOptions options;
    options.launcher = journalLauncher();
    qt::Server server(options);
    {
        qt::Client client(server.port);
        client.send("nonsense\n");
        EXPECT_EQ(client.line(), R"({"msg":"that line is not a JSON object","t":"error"})");
    }
    ASSERT_TRUE(server.waitConsole("disconnected"));
    EXPECT_EQ(server.stop(), 0);
    std::vector<std::string> all = lines(server.console());
    ASSERT_GE(all.size(), 6u) << server.console();
    for (const std::string& line : all) {
        ASSERT_EQ(line.size() > 3 && line[0] == '<' && line[2] == '>', true) << line;
        size_t stamp = line.find("] ");
        ASSERT_NE(stamp, std::string::npos) << line;
        EXPECT_EQ(line[1] - '0', linePriority(line.substr(stamp + 2))) << line;
    }
    // The player's mistake is info; the stop, which the operator asked for, a notice.
    EXPECT_NE(server.console().find("<6>[" ), std::string::npos);
    EXPECT_EQ(server.console().find("<4>["), std::string::npos) << server.console();
    EXPECT_NE(server.console().find("  !! that line is not a JSON object"), std::string::npos);
    EXPECT_NE(server.console().find("<5>["), std::string::npos);
    EXPECT_NE(server.console().find("<6>[") , std::string::npos);
    EXPECT_NE(server.console().find("] stop with Ctrl+C (or SIGTERM)\n"), std::string::npos);
}

TEST(Journal, ConsoleIsUnchangedElsewhere) {
    // No JOURNAL_STREAM, and one that names another file.
    for (const std::string& before : {std::string("unset JOURNAL_STREAM"), std::string("export JOURNAL_STREAM=1:1")}) {
        SCOPED_TRACE(before);
        qt::ServerOptions options;
        options.launcher = {"/bin/sh", "-c", before + "; exec \"$0\" \"$@\""};
        qt::Server server(options);
        {
            qt::Client client(server.port);
            client.send("nonsense\n");
            EXPECT_TRUE(client.line().has_value());
        }
        ASSERT_TRUE(server.waitConsole("disconnected"));
        EXPECT_EQ(server.stop(), 0);
        for (const std::string& line : lines(server.console())) EXPECT_EQ(line.rfind("[", 0), 0u) << line;
    }
}

TEST(Journal, FailuresAtStartAreMarkedAndGoToStandardErrorToo) {
    std::string folder = qt::makeTempDir();
    const std::vector<std::string> bad = {QORN_SERVER_PATH, "--port", "27OO", "--logdir", folder};
    const std::string fault = "--port needs a whole number from 0 to 65535 (got '27OO')\n";
    // Standard output is the journal, standard error another pipe: each stream once.
    std::vector<std::string> args = journalLauncher();
    args.erase(args.begin());
    args.insert(args.end(), bad.begin(), bad.end());
    qt::RunResult run = qt::runProgram("/bin/sh", args, 5000);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.output, "<3>" + fault);
    EXPECT_EQ(run.errors, fault);
    // Both are the journal's one stream: the line is written once.
    args = journalLauncher("exec 2>&1");
    args.erase(args.begin());
    args.insert(args.end(), bad.begin(), bad.end());
    run = qt::runProgram("/bin/sh", args, 5000);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.output, "<3>" + fault);
    EXPECT_EQ(run.errors, "");
    // A taken port, with the console lines before it.
    qt::Server first;
    args = journalLauncher();
    args.erase(args.begin());
    args.insert(args.end(), {QORN_SERVER_PATH, "--port", std::to_string(first.port), "--logdir", folder});
    run = qt::runProgram("/bin/sh", args, 5000);
    EXPECT_EQ(run.status, 1);
    std::string failure = "bind " + std::to_string(first.port) + " failed (error 98) -- is another server already running?\n";
    EXPECT_EQ(run.output.rfind("<6>[", 0), 0u) << run.output;
    EXPECT_NE(run.output.find("\n<3>" + failure), std::string::npos) << run.output;
    EXPECT_EQ(run.errors, failure);
    qt::removeTree(folder);
}

// ---- readiness --------------------------------------------------------------------

TEST(Readiness, NotifyAddress) {
    sockaddr_un address;
    EXPECT_EQ(notifyAddress("/run/systemd/notify", address), offsetof(sockaddr_un, sun_path) + 20);
    EXPECT_STREQ(address.sun_path, "/run/systemd/notify");
    EXPECT_EQ(notifyAddress("@abstract", address), offsetof(sockaddr_un, sun_path) + 9);
    EXPECT_EQ(address.sun_path[0], '\0');
    EXPECT_EQ(std::string(address.sun_path + 1, 8), "abstract");
    for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative/notify", "vsock:2:1", "@", "/"})
        EXPECT_EQ(notifyAddress(unusable, address), 0u) << (unusable ? unusable : "(unset)");
    std::string longest(sizeof address.sun_path - 1, 'a');
    longest[0] = '/';
    EXPECT_EQ(notifyAddress(longest.c_str(), address), sizeof address);
    EXPECT_EQ(notifyAddress((longest + "a").c_str(), address), 0u);
    EXPECT_EQ(notifyAddress(("@" + longest).c_str(), address), sizeof address);
}

TEST(Readiness, StatusText) {
    char text[STATUS_TEXT];
    formatServiceStatus(text, 0, 0, 0, 10);
    EXPECT_STREQ(text, "STATUS=0 players, 0 rooms, 0/10 relay rooms");
    formatServiceStatus(text, 1, 1, 1, 1);
    EXPECT_STREQ(text, "STATUS=1 player, 1 room, 1/1 relay rooms");
    formatServiceStatus(text, 160, 64, 64, 2147483647);
    EXPECT_STREQ(text, "STATUS=160 players, 64 rooms, 64/2147483647 relay rooms");
}

TEST(Readiness, ReadyOnceThePortListensThenStatusThenStopping) {
    Manager manager;
    ASSERT_GE(manager.fd, 0);
    qt::ServerOptions options;
    options.launcher = {"/usr/bin/env", "NOTIFY_SOCKET=" + manager.path};
    options.waitReady = false;
    qt::Server server(options);
    std::string ready = manager.next(10000);
    ASSERT_EQ(ready, "READY=1\nSTATUS=0 players, 0 rooms, 0/10 relay rooms") << server.console();
    // Ready means a player can connect now, not in a moment.
    qt::Client host(server.port);
    ASSERT_TRUE(host.connected());
    EXPECT_NE(host.hello("host").find(R"("t":"welcome")"), std::string::npos);
    host.sendLine({{"t", "create"}, {"name", "one"}});
    EXPECT_TRUE(host.line().has_value());
    EXPECT_TRUE(manager.waitFor("STATUS=1 player, 1 room, 0/10 relay rooms", int(NOTIFY_STATUS_MS) + 5000));
    EXPECT_EQ(kill(server.pid, SIGTERM), 0);
    std::vector<std::string> seen;
    EXPECT_TRUE(manager.waitFor("STOPPING=1", 5000, &seen));
    EXPECT_EQ(seen.back(), "STOPPING=1");
    EXPECT_EQ(server.stop(), 0);
}

TEST(Readiness, AbstractSocketAndNoSocketAtAll) {
    std::string name = "qorn-notify-test-" + std::to_string(getpid());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    {
        qt::ServerOptions options;
        options.launcher = {"/usr/bin/env", "NOTIFY_SOCKET=@" + name};
        qt::Server server(options);
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        char data[256];
        ssize_t n = recv(fd, data, sizeof data, 0);
        EXPECT_EQ(std::string(data, size_t(n > 0 ? n : 0)).rfind("READY=1\n", 0), 0u);
    }
    close(fd);
    // Without NOTIFY_SOCKET (or with one that names nothing) the server runs as ever.
    for (const char* variable : {"NOTIFY_SOCKET=", "NOTIFY_SOCKET=/nonexistent/notify"}) {
        qt::ServerOptions options;
        options.launcher = {"/usr/bin/env", variable};
        qt::Server server(options);
        qt::Client client(server.port);
        EXPECT_NE(client.hello().find(R"("t":"welcome")"), std::string::npos) << variable;
        EXPECT_EQ(server.stop(), 0) << variable;
    }
}

TEST(Readiness, DrainAndFaultsInTheStatusText) {
    char text[STATUS_TEXT];
    formatDrainStatus(text, 1, 0, 540);
    EXPECT_STREQ(text, "STATUS=draining: 1 relay room, 0 uploads left, 540 s to go");
    formatDrainStatus(text, 2, 1, 0);
    EXPECT_STREQ(text, "STATUS=draining: 2 relay rooms, 1 upload left, 0 s to go");
    formatServiceStatus(text, 160, 64, 64, 2147483647);
    appendStatusNote(text, "metrics are off: cannot listen on 255.255.255.255:65535");
    appendStatusNote(text, "the last reload could not read the ban file");
    EXPECT_STREQ(text, "STATUS=160 players, 64 rooms, 64/2147483647 relay rooms; metrics are off: cannot listen on "
                       "255.255.255.255:65535; the last reload could not read the ban file");
    appendStatusNote(text, "");
    EXPECT_EQ(std::string(text).back(), 'e');
}

TEST(Readiness, WatchdogIntervalIsHalfThePeriod) {
    EXPECT_EQ(watchdogIntervalMs("30000000", nullptr, 7), 15000u);
    EXPECT_EQ(watchdogIntervalMs("30000000", "7", 7), 15000u);
    EXPECT_EQ(watchdogIntervalMs("30000000", "8", 7), 0u);  // another process's watchdog
    EXPECT_EQ(watchdogIntervalMs("30000000", "8", 7, 8), 15000u);  // the process this one took over from
    EXPECT_EQ(watchdogIntervalMs("30000000", "9", 7, 8), 0u);
    EXPECT_EQ(watchdogIntervalMs("1000", "", 7), 1u);
    for (const char* none : {static_cast<const char*>(nullptr), "", "0", "abc", "30s"})
        EXPECT_EQ(watchdogIntervalMs(none, nullptr, 7), 0u) << (none ? none : "(unset)");
}

// SIGHUP: RELOADING=1 with the monotonic clock, then READY=1 with the status; a ban
// file the reload cannot read stays in the status until a reload succeeds.
TEST(Readiness, ReloadIsReloadingThenReady) {
    Manager manager;
    ASSERT_GE(manager.fd, 0);
    std::string dir = qt::makeTempDir();
    std::string bans = dir + "/bans.txt";
    { std::ofstream(bans) << "203.0.113.9 forever\n"; }
    qt::ServerOptions options;
    options.launcher = {"/usr/bin/env", "NOTIFY_SOCKET=" + manager.path};
    options.args = {"--bans-file", bans};
    qt::Server server(options);
    ASSERT_TRUE(manager.waitFor("READY=1", 10000));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // A folder where the file was cannot be read, even by root.
        if (round == 1) {
            ASSERT_EQ(rename(bans.c_str(), (bans + ".kept").c_str()), 0);
            ASSERT_EQ(mkdir(bans.c_str(), 0700), 0);
        } else if (round == 2) {
            ASSERT_EQ(rmdir(bans.c_str()), 0);
            ASSERT_EQ(rename((bans + ".kept").c_str(), bans.c_str()), 0);
        }
        manager.drainQueued();
        uint64_t before = qt::nowMs();
        ASSERT_EQ(kill(server.pid, SIGHUP), 0);
        std::vector<std::string> seen;
        ASSERT_TRUE(manager.waitFor("READY=1", 5000, &seen)) << server.console();
        size_t reloading = 0;
        while (reloading < seen.size() && seen[reloading].rfind("RELOADING=1\nMONOTONIC_USEC=", 0) != 0) ++reloading;
        ASSERT_LT(reloading, seen.size() - 1) << "no RELOADING=1 before READY=1";
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        unsigned long long usec = std::stoull(seen[reloading].substr(27));
        EXPECT_LE(usec, uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000);
        EXPECT_GE(usec + 60000000ull, before * 1000);  // within the last minute, on the same clock
        const std::string& ready = seen.back();
        bool fault = ready.find("; the last reload could not read the ban file") != std::string::npos;
        EXPECT_EQ(ready.rfind("READY=1\nSTATUS=0 players, 0 rooms, 0/10 relay rooms", 0), 0u) << ready;
        EXPECT_EQ(fault, round == 1) << ready;
    }
    EXPECT_EQ(server.stop(), 0);
    qt::removeTree(dir);
}

// A server asked for metrics that cannot listen says so in its status.
TEST(Readiness, MetricsThatAreOffAreInTheStatus) {
    Manager manager;
    ASSERT_GE(manager.fd, 0);
    uint16_t taken = 0;
    int holder = qt::bindLoopback(taken);
    ASSERT_EQ(listen(holder, 1), 0);
    qt::ServerOptions options;
    options.launcher = {"/usr/bin/env", "NOTIFY_SOCKET=" + manager.path};
    options.args = {"--metrics-port", std::to_string(taken)};
    qt::Server server(options);
    std::string ready = manager.next(10000);
    EXPECT_EQ(ready, "READY=1\nSTATUS=0 players, 0 rooms, 0/10 relay rooms; metrics are off: cannot listen on 127.0.0.1:" +
                         std::to_string(taken))
        << server.console();
    EXPECT_EQ(server.stop(), 0);
    close(holder);
}

// While the server drains, its status says what it waits for and how long at most.
TEST(Readiness, DrainIsInTheStatus) {
    Manager manager;
    ASSERT_GE(manager.fd, 0);
    qt::ServerOptions options;
    options.launcher = {"/usr/bin/env", "NOTIFY_SOCKET=" + manager.path};
    qt::Server server(options);
    ASSERT_TRUE(manager.waitFor("READY=1", 10000));
    std::string code;
    rt::Member host = rt::createRelayRoom(server.port, "hostess", code);
    rt::Member joiner = rt::joinRoom(server.port, "joiner", code, {&host});
    rt::Pipe pipe = rt::openPipe(server.port, host, joiner);
    ASSERT_TRUE(pipe.linked);
    ASSERT_EQ(kill(server.pid, SIGUSR1), 0);
    ASSERT_TRUE(server.waitConsole("] draining (signal 10)"));
    std::vector<std::string> seen;
    ASSERT_TRUE(manager.waitFor("STATUS=draining: 1 relay room, 0 uploads left, ", int(NOTIFY_STATUS_MS) + 5000, &seen))
        << server.console();
    std::regex status("STATUS=draining: 1 relay room, 0 uploads left, (59[0-9]|600) s to go");
    EXPECT_TRUE(std::regex_match(seen.back(), status)) << seen.back();
    host.signaling->sendLine({{"t", "leave"}});  // the relay room ends, and so does the drain
    EXPECT_EQ(server.stop(0, 10000), 0);
}

// The loop's WATCHDOG=1 stops while the loop does. A test-only hook stalls the loop:
// once QORN_TEST_STALL_FILE exists, the loop renames it to "<file>.taken" and sleeps
// until that file is gone.
TEST(Readiness, WatchdogComesFromTheLoopAndStopsWhileItStalls) {
    Manager manager;
    ASSERT_GE(manager.fd, 0);
    std::string dir = qt::makeTempDir();
    std::string stall = dir + "/stall";
    qt::ServerOptions options;
    // A period of 0.4 s: WATCHDOG=1 every 0.2 s.
    options.launcher = {"/usr/bin/env", "NOTIFY_SOCKET=" + manager.path, "WATCHDOG_USEC=400000",
                        "QORN_TEST_STALL_FILE=" + stall};
    qt::Server server(options);
    ASSERT_TRUE(manager.waitFor("READY=1", 10000));
    ASSERT_TRUE(manager.waitFor("WATCHDOG=1", 3000));
    ASSERT_TRUE(manager.waitFor("WATCHDOG=1", 3000));  // and again

    { std::ofstream(stall) << "x"; }
    const std::string taken = stall + ".taken";
    bool stalled = false;
    for (int i = 0; i < 300 && !stalled; ++i) {
        stalled = access(taken.c_str(), F_OK) == 0;
        if (!stalled) usleep(10000);
    }
    ASSERT_TRUE(stalled) << "the loop never took the stall file";
    manager.drainQueued();  // what was sent before the stall began
    // Three periods of a stalled loop: no WATCHDOG=1 at all.
    std::vector<std::string> during;
    EXPECT_FALSE(manager.waitFor("WATCHDOG=1", 1200, &during));
    EXPECT_TRUE(server.alive());
    ASSERT_EQ(unlink(taken.c_str()), 0);
    EXPECT_TRUE(manager.waitFor("WATCHDOG=1", 3000)) << "no WATCHDOG=1 after the stall";
    qt::Client client(server.port);
    EXPECT_NE(client.hello().find(R"("t":"welcome")"), std::string::npos);
    EXPECT_EQ(server.stop(), 0);
    qt::removeTree(dir);
}

// Without WATCHDOG_USEC there is no WATCHDOG=1.
TEST(Readiness, NoWatchdogUnlessAsked) {
    Manager manager;
    ASSERT_GE(manager.fd, 0);
    qt::ServerOptions options;
    options.launcher = {"/usr/bin/env", "NOTIFY_SOCKET=" + manager.path};
    qt::Server server(options);
    ASSERT_TRUE(manager.waitFor("READY=1", 10000));
    std::vector<std::string> seen;
    EXPECT_FALSE(manager.waitFor("WATCHDOG=1", 1000, &seen));
    EXPECT_EQ(server.stop(), 0);
}
