// The operator's side under stress, against the real server over loopback:
//
//   reload storm   150 greeted clients pinging ten times a second, a ban file of 300
//                  bans and 5 damaged lines, and SIGHUP every 10 ms: the round trip of
//                  a bystander pinging every 5 ms, p50 / p99 / max, the server's share
//                  of a core, reloads done and console lines printed, beside the same
//                  run without signals
//   largest file   a ban file of 1 MiB of the shortest ban lines: the time from exec
//                  to a server that takes connections, and a bystander's round trip
//                  across one reload
//   descriptors    a descriptor limit of 64, players and idle scrapers holding every
//                  descriptor, then an admin client and a scraper that connect and wait:
//                  the server's share of a core while they wait, and what they were told
//
// Every phase ends by itself: fixed counts of clients, each wait bounded, each run
// bounded in time.
//
//   operator_bench [seconds of the storm, default 20]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"
#include "tests/support/harness.h"

namespace {

using ClientPtr = std::unique_ptr<qt::Client>;

constexpr int STORM_CLIENTS = 150;
constexpr int STORM_BANS = 300;
constexpr int STORM_DAMAGED = 5;
constexpr int SIGNAL_EVERY_US = 10000;
constexpr uint64_t CLIENT_PING_EVERY_US = 100000;  // each of the 150 pings ten times a second
constexpr uint64_t BYSTANDER_PING_EVERY_US = 5000;
constexpr int DESCRIPTOR_LIMIT = 64;
constexpr int DESCRIPTOR_PLAYERS = 60;
constexpr int DESCRIPTOR_SCRAPERS = 14;

void row(const char* figure, const std::string& value) { printf("  %-52s %s\n", figure, value.c_str()); }

std::string spread(std::vector<uint64_t> us) {
    if (us.empty()) return "no samples";
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return double(us[std::min(us.size() - 1, size_t(q * double(us.size())))]) / 1000; };
    char text[96];
    snprintf(text, sizeof text, "%.2f / %.2f / %.2f ms (%zu)", at(0.5), at(0.99), double(us.back()) / 1000, us.size());
    return text;
}

// ---- reload storm ----------------------------------------------------------------

struct Storm {
    std::vector<uint64_t> ping;
    double cpuPercent = -1;
    long signals = 0;
    size_t reloads = 0;
    size_t lines = 0;
    double seconds = 0;
};

std::string banFileText() {
    std::string text = "# bans for the reload storm\n";
    for (int i = 0; i < STORM_BANS; ++i)
        text += "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0/24 forever - storm\n";
    for (int i = 0; i < STORM_DAMAGED; ++i) text += "damaged line " + std::to_string(i) + "\n";
    return text;
}

// The 150 clients' pings, one round over all every 100 ms; replies thrown away.
void backgroundPings(const std::vector<int>& fds, uint64_t endUs) {
    const std::string ping = "{\"t\":\"ping\"}\n";
    char sink[4096];
    while (benchNowUs() < endUs) {
        uint64_t round = benchNowUs();
        for (int fd : fds) {
            send(fd, ping.data(), ping.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
        }
        uint64_t spent = benchNowUs() - round;
        if (spent < CLIENT_PING_EVERY_US) usleep(useconds_t(CLIENT_PING_EVERY_US - spent));
    }
}

Storm reloadStorm(double seconds, bool signalling) {
    std::string dir = qt::makeTempDir();
    std::string bans = dir + "/qorn_bans.txt";
    std::ofstream(bans) << banFileText();
    Storm result;
    {
        qt::Server server(benchServer({"--max-per-address", "0", "--bans-file", bans}));
        std::vector<ClientPtr> clients;
        std::vector<int> fds;
        for (int i = 0; i < STORM_CLIENTS; ++i) {
            clients.push_back(std::make_unique<qt::Client>(server.port));
            clients.back()->hello("client " + std::to_string(i));
            fcntl(clients.back()->fd, F_SETFL, fcntl(clients.back()->fd, F_GETFL) | O_NONBLOCK);
            fds.push_back(clients.back()->fd);
        }
        qt::Client bystander(server.port, "127.0.3.1");
        bystander.hello("bystander");
        usleep(300000);
        size_t linesBefore = server.countConsole("\n"), reloadsBefore = server.countConsole("reloaded: ");
        double cpuBefore = qt::cpuSeconds(server.pid);
        uint64_t startUs = benchNowUs(), endUs = startUs + uint64_t(seconds * 1e6);
        std::thread pinger(backgroundPings, std::cref(fds), endUs);
        std::atomic<long> signals{0};
        std::thread signaller([&] {
            while (signalling && benchNowUs() < endUs) {
                if (kill(server.pid, SIGHUP) == 0) ++signals;
                usleep(SIGNAL_EVERY_US);
            }
        });
        while (benchNowUs() < endUs) {
            uint64_t sent = benchNowUs();
            if (!bystander.send("{\"t\":\"ping\"}\n")) break;
            auto reply = bystander.line(5000);
            if (!reply || *reply != R"({"t":"pong"})") break;
            result.ping.push_back(benchNowUs() - sent);
            uint64_t spent = benchNowUs() - sent;
            if (spent < BYSTANDER_PING_EVERY_US) usleep(useconds_t(BYSTANDER_PING_EVERY_US - spent));
        }
        signaller.join();
        pinger.join();
        result.seconds = double(benchNowUs() - startUs) / 1e6;
        double cpuAfter = qt::cpuSeconds(server.pid);
        if (cpuBefore >= 0 && cpuAfter >= 0) result.cpuPercent = (cpuAfter - cpuBefore) * 100 / result.seconds;
        usleep(1200000);  // a merged reload still to come is printed
        result.signals = signals;
        result.reloads = server.countConsole("reloaded: ") - reloadsBefore;
        result.lines = server.countConsole("\n") - linesBefore;
    }
    qt::removeTree(dir);
    return result;
}

// ---- the largest ban file -----------------------------------------------------------

// The most bans a file the server reads can hold in short lines (a.b.c.d forever).
std::string largestBanFile(int& bans) {
    std::string text;
    bans = 0;
    for (uint32_t a = 0x0B000000;; ++a, ++bans) {
        std::string line = std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." +
                           std::to_string(a >> 8 & 255) + "." + std::to_string(a & 255) + " forever\n";
        if (text.size() + line.size() > (1u << 20)) break;
        text += line;
    }
    return text;
}

struct Largest {
    int bans = 0;
    double startMs = -1;               // from exec to a server that takes connections
    std::vector<uint64_t> ping;        // a bystander's round trips while it is reloaded
};

Largest largestFile() {
    std::string dir = qt::makeTempDir();
    std::string path = dir + "/qorn_bans.txt";
    Largest result;
    std::ofstream(path) << largestBanFile(result.bans);
    {
        uint64_t startUs = benchNowUs();
        qt::Server server(benchServer({"--quiet", "--bans-file", path}));
        result.startMs = double(benchNowUs() - startUs) / 1000;
        qt::Client bystander(server.port, "127.0.3.1");
        bystander.hello("bystander");
        size_t reloads = server.countConsole("reloaded: ");
        uint64_t endUs = benchNowUs() + 2000000, signalAt = benchNowUs() + 500000;
        bool signalled = false;
        while (benchNowUs() < endUs) {
            if (!signalled && benchNowUs() >= signalAt) signalled = kill(server.pid, SIGHUP) == 0;
            uint64_t sent = benchNowUs();
            if (!bystander.send("{\"t\":\"ping\"}\n")) break;
            auto reply = bystander.line(5000);
            if (!reply) break;
            result.ping.push_back(benchNowUs() - sent);
            usleep(2000);
        }
        server.waitCount("reloaded: ", reloads + 1, 5000);
    }
    qt::removeTree(dir);
    return result;
}

// ---- descriptors -------------------------------------------------------------------

// What a connection was told within a second, cut to its first line; "nothing" when
// nothing came (the connection waits in the listener's backlog).
std::string toldWithin(int fd, const std::string& request) {
    if (fd < 0) return "cannot connect";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    char bytes[256];
    if (poll(&p, 1, 1000) <= 0) return "nothing";
    ssize_t n = recv(fd, bytes, sizeof bytes, 0);
    if (n <= 0) return "closed";
    std::string text(bytes, size_t(n));
    return text.substr(0, text.find_first_of("\r\n"));
}

struct Descriptors {
    double cpuPercent = -1;
    std::string admin, metrics;
};

Descriptors underDescriptorLimit() {
    std::string dir = qt::makeTempDir();
    uint16_t metricsPort = qt::freePort();
    qt::ServerOptions options = benchServer({"--max-per-address", "0", "--metrics-port", std::to_string(metricsPort),
                                             "--admin-socket", dir + "/admin.sock"});
    options.beforeExec = [] {
        rlimit limit{rlim_t(DESCRIPTOR_LIMIT), rlim_t(DESCRIPTOR_LIMIT)};
        setrlimit(RLIMIT_NOFILE, &limit);
    };
    Descriptors result;
    {
        qt::Server server(options);
        std::vector<ClientPtr> held;
        for (int i = 0; i < DESCRIPTOR_PLAYERS; ++i) {
            held.push_back(std::make_unique<qt::Client>(server.port));
            held.back()->hello();
        }
        for (int i = 0; i < DESCRIPTOR_SCRAPERS; ++i) {
            std::string source = "127.0.4." + std::to_string(i + 1);
            held.push_back(std::make_unique<qt::Client>(metricsPort, source.c_str()));
        }
        usleep(300000);
        double before = qt::cpuSeconds(server.pid);
        uint64_t startUs = benchNowUs();
        int admin = qt::connectUnix(dir + "/admin.sock");
        int scrape = qt::connectLoopback(metricsPort, 0, 0, "127.0.5.1");
        result.admin = toldWithin(admin, "{\"t\":\"players\"}\n");
        result.metrics = toldWithin(scrape, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        usleep(useconds_t(std::max<int64_t>(0, 3000000 - int64_t(benchNowUs() - startUs))));  // they wait 3 s in all
        double after = qt::cpuSeconds(server.pid);
        double seconds = double(benchNowUs() - startUs) / 1e6;
        if (before >= 0 && after >= 0) result.cpuPercent = (after - before) * 100 / seconds;
        if (admin >= 0) close(admin);
        if (scrape >= 0) close(scrape);
    }
    qt::removeTree(dir);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    double seconds = argc > 1 ? atof(argv[1]) : 20;
    if (seconds <= 0 || seconds > 120) seconds = 20;
    printf("the operator's side under stress, everything over loopback\n");

    Storm calm = reloadStorm(seconds < 5 ? seconds : 5, false);
    Storm storm = reloadStorm(seconds, true);
    printf("reload storm: %d clients pinging, %d bans and %d damaged lines in the file, SIGHUP every %d ms\n",
           STORM_CLIENTS, STORM_BANS, STORM_DAMAGED, SIGNAL_EVERY_US / 1000);
    row("bystander ping, no signals, p50 / p99 / max", spread(calm.ping));
    row("bystander ping, under the storm, p50 / p99 / max", spread(storm.ping));
    char text[128];
    snprintf(text, sizeof text, "%.1f %% (no signals: %.1f %%)", storm.cpuPercent, calm.cpuPercent);
    row("server CPU (share of a core)", text);
    snprintf(text, sizeof text, "%ld in %.1f s", storm.signals, storm.seconds);
    row("SIGHUPs sent", text);
    row("reloads done", std::to_string(storm.reloads));
    snprintf(text, sizeof text, "%zu (no signals: %zu)", storm.lines, calm.lines);
    row("console lines meanwhile", text);

    Largest largest = largestFile();
    printf("the largest ban file a start reads: %d bans in 1 MiB\n", largest.bans);
    snprintf(text, sizeof text, "%.0f ms", largest.startMs);
    row("start, exec to taking connections", text);
    row("bystander ping across one reload, p50 / p99 / max", spread(largest.ping));

    printf("descriptor limit %d: %d players and %d idle scrapers hold every descriptor\n", DESCRIPTOR_LIMIT,
           DESCRIPTOR_PLAYERS, DESCRIPTOR_SCRAPERS);
    Descriptors d = underDescriptorLimit();
    snprintf(text, sizeof text, "%.1f %%", d.cpuPercent);
    row("server CPU while an admin client and a scraper wait", text);
    row("the admin client is told", d.admin);
    row("the scraper is told", d.metrics);
    return 0;
}
