// Ping round trips against the real server and against a ceiling: a minimal line
// server in the same shape (one thread, epoll, blocking sends) that answers every line
// with {"t":"pong"} and does no JSON work, so the ratio to it says what the server's own
// work per message costs. A second server binary (QORN_BENCH_BASELINE, an older build)
// is measured in the same rounds when given, so that two builds meet the same load.
//
//   ping_bench [seconds per measurement, default 3] [cases, default 1 16 150 150x4 150x16]
//   PING_ROUNDS=5 ping_bench ...   rounds per case (default 3); every figure is the best
//                                  round's, and each round measures every server once
//
// A case is CLIENTS or CLIENTSxIN_FLIGHT: each client keeps that many pings in flight
// (closed loop, a new ping for each pong, the first ones in one write). The client
// threads run on the same machine, so the figures are for this machine only, and the
// load average is printed beside each case. "cpu/100k" is the server's CPU seconds per
// 100,000 round trips.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"
#include "tests/support/harness.h"

namespace {

constexpr char PONG[] = "{\"t\":\"pong\"}\n";

// ---- the ceiling server ----------------------------------------------------

[[noreturn]] void runEpollCeilingServer(int listener) {
    std::vector<std::string> tails(65536);
    int poller = epoll_create1(0);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
    epoll_event ready[256];
    char chunk[2048];
    for (;;) {
        int count = epoll_wait(poller, ready, 256, 100);
        for (int e = 0; e < count; ++e) {
            int fd = ready[e].data.fd;
            if (fd == listener) {
                int client = accept(listener, nullptr, nullptr);
                if (client < 0) continue;
                if (client >= int(tails.size())) {
                    close(client);
                    continue;
                }
                epoll_event add{};
                add.events = EPOLLIN;
                add.data.fd = client;
                epoll_ctl(poller, EPOLL_CTL_ADD, client, &add);
                continue;
            }
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                close(fd);  // leaves epoll by itself
                tails[size_t(fd)].clear();
                continue;
            }
            std::string& tail = tails[size_t(fd)];
            tail.append(chunk, size_t(n));
            size_t start = 0;
            for (size_t at; (at = tail.find('\n', start)) != std::string::npos; start = at + 1)
                send(fd, PONG, sizeof PONG - 1, MSG_NOSIGNAL);
            tail.erase(0, start);
        }
    }
}

struct Ceiling {
    pid_t pid = -1;
    uint16_t port = 0;
};

Ceiling startCeiling() {
    uint16_t port = 0;
    int listener = qt::bindLoopback(port);
    if (listen(listener, 16) != 0) {
        perror("ceiling server");
        exit(1);
    }
    Ceiling ceiling;
    ceiling.port = port;
    ceiling.pid = fork();
    if (ceiling.pid == 0) {
        runEpollCeilingServer(listener);
    }
    close(listener);
    return ceiling;
}

void stopCeiling(Ceiling& ceiling) {
    if (ceiling.pid <= 0) return;
    kill(ceiling.pid, SIGKILL);
    waitpid(ceiling.pid, nullptr, 0);
    ceiling.pid = -1;
}

// ---- the load --------------------------------------------------------------

// Reads one line within the time; false on time-out or close.
bool readLine(int fd, int timeoutMs) {
    uint64_t deadline = qt::nowMs() + uint64_t(timeoutMs);
    char c;
    for (;;) {
        uint64_t now = qt::nowMs();
        if (now >= deadline) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(deadline - now)) <= 0) continue;
        if (recv(fd, &c, 1, 0) != 1) return false;
        if (c == '\n') return true;
    }
}

struct Result {
    double perSecond = 0;
    double p99Us = 0;
    double serverCpu = 0;  // share of one core the server process used meanwhile
    bool ok = false;
};

uint64_t nowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

constexpr char PING[] = "{\"t\":\"ping\"}\n";
constexpr size_t PING_SIZE = sizeof PING - 1;

bool sendPings(int fd, int count) {
    char bytes[64 * PING_SIZE];
    for (int k = 0; k < count; ++k) memcpy(bytes + size_t(k) * PING_SIZE, PING, PING_SIZE);
    return send(fd, bytes, size_t(count) * PING_SIZE, MSG_NOSIGNAL) == ssize_t(size_t(count) * PING_SIZE);
}

// One thread drives its share of the clients, each with `inFlight` pings outstanding:
// the send times wait in a ring per client, oldest first, as the pongs come back.
void drive(const std::vector<int>& fds, int inFlight, uint64_t warmEndUs, uint64_t endUs,
           std::vector<uint32_t>& latencies, std::atomic<bool>& failed) {
    const size_t ring = size_t(inFlight);
    std::vector<uint64_t> sentAt(fds.size() * ring);
    std::vector<size_t> oldest(fds.size(), 0);
    std::vector<pollfd> polls(fds.size());
    for (size_t i = 0; i < fds.size(); ++i) {
        polls[i] = pollfd{fds[i], POLLIN, 0};
        uint64_t now = nowUs();
        for (size_t k = 0; k < ring; ++k) sentAt[i * ring + k] = now;
        if (!sendPings(fds[i], inFlight)) failed = true;
    }
    char chunk[4096];
    while (!failed) {
        if (nowUs() >= endUs) break;
        int ready = poll(polls.data(), polls.size(), 1000);
        if (ready <= 0) {
            if (ready == 0) failed = true;  // a second without any pong: something is wrong
            continue;
        }
        for (size_t i = 0; i < polls.size(); ++i) {
            if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = recv(fds[i], chunk, sizeof chunk, 0);
            if (n <= 0) {
                failed = true;
                break;
            }
            // Every pong ends with the reply's only line feed.
            int pongs = 0;
            for (ssize_t k = 0; k < n; ++k) pongs += chunk[k] == '\n';
            if (pongs == 0) continue;
            uint64_t done = nowUs();
            for (int p = 0; p < pongs; ++p) {
                uint64_t& at = sentAt[i * ring + oldest[i]];
                if (at >= warmEndUs) latencies.push_back(uint32_t(std::min<uint64_t>(done - at, 4000000000u)));
                at = done;
                oldest[i] = (oldest[i] + 1) % ring;
            }
            if (!sendPings(fds[i], pongs)) failed = true;
        }
    }
}

Result measure(uint16_t port, pid_t serverPid, int clients, int inFlight, double seconds) {
    Result result;
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
        int fd = qt::connectLoopback(port);
        if (fd < 0) break;
        fds.push_back(fd);
        const char hello[] = "{\"t\":\"hello\",\"name\":\"bench\",\"port\":27600}\n";
        if (send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL) != ssize_t(sizeof hello - 1) || !readLine(fd, 5000)) {
            fds.pop_back();
            close(fd);
            break;
        }
    }
    if (int(fds.size()) == clients) {
        int threads = std::min(clients, std::max(1, std::min(8, int(std::thread::hardware_concurrency()) / 2)));
        std::vector<std::vector<int>> groups(static_cast<size_t>(threads));
        for (size_t i = 0; i < fds.size(); ++i) groups[i % size_t(threads)].push_back(fds[i]);
        std::vector<std::vector<uint32_t>> latencies(static_cast<size_t>(threads));
        std::atomic<bool> failed{false};
        uint64_t start = nowUs();
        uint64_t warmEnd = start + 300000;
        uint64_t end = warmEnd + uint64_t(seconds * 1e6);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back(drive, std::cref(groups[size_t(t)]), inFlight, warmEnd, end,
                                 std::ref(latencies[size_t(t)]), std::ref(failed));
        usleep(300000);
        double cpuBefore = qt::cpuSeconds(serverPid);
        uint64_t cpuFrom = nowUs();
        for (auto& w : workers) w.join();
        result.serverCpu = (qt::cpuSeconds(serverPid) - cpuBefore) / (double(nowUs() - cpuFrom) / 1e6);
        std::vector<uint32_t> all;
        for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
        std::sort(all.begin(), all.end());
        if (!failed && !all.empty()) {
            result.ok = true;
            result.perSecond = double(all.size()) / seconds;
            result.p99Us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
        }
    }
    for (int fd : fds) close(fd);
    return result;
}

// The best round of one server: its most round trips, and that round's p99 and CPU.
struct Best {
    Result result;
    void add(const Result& r) {
        if (r.ok && r.perSecond > result.perSecond) result = r;
    }
    double cpuPer100k() const {
        return result.perSecond > 0 ? result.serverCpu / result.perSecond * 100000 : 0;
    }
};

Result measureCeiling(int clients, int inFlight, double seconds) {
    Ceiling ceiling = startCeiling();
    Result result = measure(ceiling.port, ceiling.pid, clients, inFlight, seconds);
    stopCeiling(ceiling);
    return result;
}

Result measureServer(const char* binary, int clients, int inFlight, double seconds) {
    qt::ServerOptions options = benchServer({"--quiet", "--max-per-address", "0"});  // up to 150 from 127.0.0.1
    if (binary) options.binary = binary;
    qt::Server process(options);
    return measure(process.port, process.pid, clients, inFlight, seconds);
}

std::string loadAverage() {
    std::string text = qt::readFile("/proc/loadavg");
    size_t space = text.find(' ');
    return space == std::string::npos ? "?" : text.substr(0, space);
}

void printRow(const char* label, const Best& best, const Best& ceiling) {
    printf("  %-9s %10.0f %8.0f %5.0f%% %9.2f %7.2f\n", label, best.result.perSecond, best.result.p99Us,
           100 * best.result.serverCpu, best.cpuPer100k(),
           ceiling.result.perSecond > 0 ? best.result.perSecond / ceiling.result.perSecond : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    if (seconds <= 0 || seconds > 60) seconds = 3.0;
    struct Case {
        int clients, inFlight;
    };
    std::vector<Case> cases;
    for (int i = 2; i < argc; ++i) {
        Case c{atoi(argv[i]), 1};
        if (const char* x = strchr(argv[i], 'x')) c.inFlight = atoi(x + 1);
        if (c.clients >= 1 && c.clients <= 150 && c.inFlight >= 1 && c.inFlight <= 64) cases.push_back(c);
    }
    if (cases.empty()) cases = {{1, 1}, {16, 1}, {150, 1}, {150, 4}, {150, 16}};
    int rounds = getenv("PING_ROUNDS") ? atoi(getenv("PING_ROUNDS")) : 3;
    if (rounds < 1 || rounds > 20) rounds = 3;
    const char* baseline = getenv("QORN_BENCH_BASELINE");
    if (baseline && !*baseline) baseline = nullptr;

    printf("ping round trips, %.1f s per figure, best of %d rounds, %u cores\n", seconds, rounds,
           std::thread::hardware_concurrency());
    if (baseline) printf("baseline: %s\n", baseline);
    printf("  %-9s %10s %8s %6s %9s %7s\n", "server", "rt/s", "p99 us", "cpu", "cpu/100k", "/epoll");
    int status = 0;
    for (const Case& c : cases) {
        Best server, before, ceiling;
        bool ok = true;
        std::string loads;
        for (int round = 0; round < rounds && ok; ++round) {
            if (round > 0) loads.push_back(' ');
            loads.append(loadAverage());
            Result real = measureServer(nullptr, c.clients, c.inFlight, seconds);
            Result old = baseline ? measureServer(baseline, c.clients, c.inFlight, seconds) : Result{};
            Result top = measureCeiling(c.clients, c.inFlight, seconds);
            if (!real.ok || !top.ok || (baseline && !old.ok)) {
                printf("%d x %d: measurement failed (server %s, baseline %s, ceiling %s)\n", c.clients, c.inFlight,
                       real.ok ? "ok" : "failed", !baseline ? "-" : old.ok ? "ok" : "failed",
                       top.ok ? "ok" : "failed");
                status = 1;
                ok = false;
            }
            server.add(real);
            before.add(old);
            ceiling.add(top);
        }
        if (!ok) continue;
        printf("%d clients x %d in flight (load average %s)\n", c.clients, c.inFlight, loads.c_str());
        printRow("this", server, ceiling);
        if (baseline) printRow("baseline", before, ceiling);
        printRow("ceiling", ceiling, ceiling);
        fflush(stdout);
    }
    printf("rt/s: round trips a second; cpu: the server's share of a core; cpu/100k: its CPU seconds per\n"
           "100,000 round trips; /epoll: rt/s over the epoll ceiling's in the best rounds\n");
    return status;
}
