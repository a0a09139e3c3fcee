// A bystander's ping round trips while hostile peers try to hold the server up:
// peers that flood "list" requests and never read (reconnecting whenever they are
// dropped), and peers that read, but far slower than they ask. Also the server's
// resident memory and descriptors at the peak and after the attackers are gone.
//
//   nonreading_bench [seconds per scenario, default 5] [--server PATH]
//
// The lobby holds 20 rooms, so one "list" reply is about 2.5 KB. Every attacker
// connects with a 2 KB receive window and 536-byte segments, so that the kernel holds
// little of what the server writes to it. All of them come from 127.0.0.1, so the
// per-address cap is turned off. --server runs another build of the server (e.g. an
// older one) for a figure before and after.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace {

constexpr int LOBBY_ROOMS = 20;
constexpr int FLOOD_LISTS = 157;
constexpr int PING_GAP_MS = 10;
constexpr int PING_TIMEOUT_MS = 60000;

int connectAttacker(uint16_t port) { return qt::connectLoopback(port, 2048, 536); }

bool sendAll(int fd, const std::string& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// Waits until the server closes the connection, or `ms` pass; reads nothing.
void waitForClose(int fd, int ms, const std::atomic<bool>& stop) {
    uint64_t deadline = qt::nowMs() + uint64_t(ms);
    while (!stop && qt::nowMs() < deadline) {
        pollfd p{fd, POLLRDHUP, 0};
        if (poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
    }
}

std::string floodText() {
    std::string text = "{\"t\":\"hello\",\"name\":\"flooder\"}\n";
    for (int i = 0; i < FLOOD_LISTS; ++i) text += "{\"t\":\"list\"}\n";
    return text;
}

// Says hello, asks for 157 lists at once, never reads; when dropped (or after 6 s)
// it comes back and does it again.
void flooder(uint16_t port, const std::atomic<bool>& stop, std::atomic<int>& rounds) {
    const std::string text = floodText();
    while (!stop) {
        int fd = connectAttacker(port);
        if (fd < 0) {
            usleep(20000);
            continue;
        }
        if (sendAll(fd, text)) waitForClose(fd, 6000, stop);
        close(fd);
        ++rounds;
    }
}

// Asks for a list every 20 ms but reads only 256 bytes every 50 ms: about 5 KB/s
// against 125 KB/s asked for.
void slowReader(uint16_t port, const std::atomic<bool>& stop, std::atomic<int>& rounds) {
    char chunk[256];
    while (!stop) {
        int fd = connectAttacker(port);
        if (fd < 0) {
            usleep(20000);
            continue;
        }
        bool alive = sendAll(fd, "{\"t\":\"hello\",\"name\":\"slow\"}\n");
        for (int tick = 0; alive && !stop; ++tick) {
            alive = sendAll(fd, "{\"t\":\"list\"}\n");
            usleep(20000);
            if (tick % 2 == 0) {
                ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN)) alive = false;
            }
        }
        close(fd);
        ++rounds;
    }
}

struct Figures {
    std::vector<uint32_t> pingsUs;  // round trips in microseconds, sorted
    int lost = 0;                   // pings that got no pong within PING_TIMEOUT_MS
    long peakRssKib = 0;
    int peakDescriptors = 0;
    long afterRssKib = 0;
    int afterDescriptors = 0;
    int attackerRounds = 0;
};

uint64_t nowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

double ms(uint32_t us) { return double(us) / 1000; }

uint32_t percentile(const std::vector<uint32_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    size_t at = size_t(p * double(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

enum Attack { NONE, FLOOD, SLOW };

Figures runScenario(qt::Server& server, Attack attack, int attackers, int seconds) {
    Figures figures;
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < attackers; ++i) {
        if (attack == FLOOD) threads.emplace_back(flooder, server.port, std::cref(stop), std::ref(rounds));
        if (attack == SLOW) threads.emplace_back(slowReader, server.port, std::cref(stop), std::ref(rounds));
    }
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            figures.peakRssKib = std::max(figures.peakRssKib, qt::statusKib(server.pid, "VmRSS"));
            figures.peakDescriptors = std::max(figures.peakDescriptors, qt::openDescriptors(server.pid));
            usleep(20000);
        }
    });

    qt::Client bystander(server.port);
    bystander.hello("bystander");
    uint64_t end = qt::nowMs() + uint64_t(seconds) * 1000;
    while (qt::nowMs() < end) {
        uint64_t start = nowUs();
        if (!bystander.send("{\"t\":\"ping\"}\n") || bystander.line(PING_TIMEOUT_MS) != R"({"t":"pong"})") {
            ++figures.lost;
            break;
        }
        figures.pingsUs.push_back(uint32_t(nowUs() - start));
        usleep(PING_GAP_MS * 1000);
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();
    figures.attackerRounds = rounds;
    // The attackers are gone; give the server a few turns to notice.
    for (int i = 0; i < 50 && qt::openDescriptors(server.pid) > figures.peakDescriptors - attackers; ++i)
        usleep(20000);
    usleep(300000);
    sampling = false;
    sampler.join();
    figures.afterRssKib = qt::statusKib(server.pid, "VmRSS");
    figures.afterDescriptors = qt::openDescriptors(server.pid);
    std::sort(figures.pingsUs.begin(), figures.pingsUs.end());
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 5;
    std::string binary;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--server") == 0 && i + 1 < argc) {
            binary = argv[++i];
        } else {
            seconds = atoi(argv[i]);
        }
    }
    if (seconds <= 0) seconds = 5;
    qt::ServerOptions options;
    options.args = {"--quiet"};
    if (binary.empty()) options.args.insert(options.args.end(), {"--max-per-address", "0"});
    options.binary = binary;
    qt::Server server(options);

    std::vector<std::unique_ptr<qt::Client>> hosts;
    for (int i = 0; i < LOBBY_ROOMS; ++i) {
        hosts.push_back(std::make_unique<qt::Client>(server.port));
        hosts.back()->hello("host" + std::to_string(i));
        hosts.back()->sendLine({{"t", "create"}, {"name", "a room with a long name, number " + std::to_string(i)}});
        if (!hosts.back()->line() || !hosts.back()->line()) {
            fprintf(stderr, "nonreading_bench: the lobby could not be filled\n");
            return 1;
        }
    }

    printf("[nonreading_bench] a bystander's ping round trips while others flood and do not read\n");
    printf("  lobby of %d rooms (a list reply is about 2.5 KB); %d s per scenario%s%s\n", LOBBY_ROOMS, seconds,
           binary.empty() ? "" : "; server ", binary.c_str());
    printf("  %-28s %7s %7s %7s %7s %6s %10s %9s %10s %9s\n", "scenario", "pings", "p50 ms", "p99 ms", "max ms",
           "lost", "peak RSS", "peak fds", "after RSS", "after fds");
    struct Scenario {
        const char* name;
        Attack attack;
        int attackers;
    };
    const Scenario scenarios[] = {
        {"quiet", NONE, 0},
        {"4 flooders, never reading", FLOOD, 4},
        {"20 flooders, never reading", FLOOD, 20},
        {"20 slow readers", SLOW, 20},
    };
    bool ok = true;
    for (const Scenario& s : scenarios) {
        Figures f = runScenario(server, s.attack, s.attackers, seconds);
        printf("  %-28s %7zu %7.2f %7.2f %7.2f %6d %7.1f MiB %9d %6.1f MiB %9d\n", s.name, f.pingsUs.size(),
               ms(percentile(f.pingsUs, 0.5)), ms(percentile(f.pingsUs, 0.99)),
               ms(f.pingsUs.empty() ? 0u : f.pingsUs.back()), f.lost, double(f.peakRssKib) / 1024,
               f.peakDescriptors, double(f.afterRssKib) / 1024, f.afterDescriptors);
        fflush(stdout);
        if (f.lost > 0) ok = false;
    }
    printf("  the server's documented bound: 128 KiB of queued output per connection\n");
    return ok ? 0 : 1;
}
