// Ping round trips against the real server and against two ceilings: minimal line
// servers in the same shape (one thread, blocking sends) that answer every line with
// a fixed reply and do no JSON work, one waiting with select(), one with epoll. The
// server itself waits with epoll, so the epoll ceiling is the fair one; the ratios to
// it say what the server's own work per message costs.
//
//   ping_bench [seconds per measurement, default 3] [client counts, default 1 16 150]
//   PING_ROUNDS=5 ping_bench ...   rounds per client count (default 3)
//
// Each client keeps exactly one ping in flight (closed loop); the client threads run
// on the same machine, so the figures are for this machine only. Every round measures
// the three servers one after the other, and each figure printed is the median over the
// rounds of that figure, the ratios taken within each round: a busy neighbour then moves
// all three together rather than one of them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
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

[[noreturn]] void runCeilingServer(int listener) {
    std::vector<std::string> tails(FD_SETSIZE);
    std::vector<int> clients;
    char chunk[2048];
    for (;;) {
        fd_set readSet;
        FD_ZERO(&readSet);
        FD_SET(listener, &readSet);
        int highest = listener;
        for (int fd : clients) {
            FD_SET(fd, &readSet);
            highest = std::max(highest, fd);
        }
        timeval timeout{0, 100000};
        if (select(highest + 1, &readSet, nullptr, nullptr, &timeout) < 0) continue;
        if (FD_ISSET(listener, &readSet)) {
            int fd = accept(listener, nullptr, nullptr);
            if (fd >= 0 && fd < FD_SETSIZE) clients.push_back(fd);
            else if (fd >= 0) close(fd);
        }
        for (size_t i = 0; i < clients.size();) {
            int fd = clients[i];
            if (!FD_ISSET(fd, &readSet)) {
                ++i;
                continue;
            }
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                close(fd);
                tails[fd].clear();
                clients[i] = clients.back();
                clients.pop_back();
                continue;
            }
            std::string& tail = tails[fd];
            tail.append(chunk, size_t(n));
            size_t start = 0;
            for (size_t at; (at = tail.find('\n', start)) != std::string::npos; start = at + 1)
                send(fd, PONG, sizeof PONG - 1, MSG_NOSIGNAL);
            tail.erase(0, start);
            ++i;
        }
    }
}

// The same line server waiting with epoll: only ready connections are looked at.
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

Ceiling startCeiling(bool withEpoll) {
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
        if (withEpoll) runEpollCeilingServer(listener);
        runCeilingServer(listener);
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

int connectTo(uint16_t port) { return qt::connectLoopback(port); }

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
    double p50Us = 0;
    double p99Us = 0;
    double serverCpu = 0;  // share of one core the server process used meanwhile
    bool ok = false;
};

uint64_t nowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

// One thread drives its share of the clients; every client has one ping in flight.
void drive(const std::vector<int>& fds, uint64_t warmEndUs, uint64_t endUs,
           std::vector<uint32_t>& latencies, std::atomic<bool>& failed) {
    const char ping[] = "{\"t\":\"ping\"}\n";
    std::vector<uint64_t> sentAt(fds.size());
    std::vector<pollfd> polls(fds.size());
    for (size_t i = 0; i < fds.size(); ++i) {
        polls[i] = pollfd{fds[i], POLLIN, 0};
        sentAt[i] = nowUs();
        if (send(fds[i], ping, sizeof ping - 1, MSG_NOSIGNAL) != ssize_t(sizeof ping - 1)) failed = true;
    }
    char chunk[4096];
    while (!failed) {
        uint64_t now = nowUs();
        if (now >= endUs) break;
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
            // One ping in flight: a line feed ends its pong.
            if (!memchr(chunk, '\n', size_t(n))) continue;
            uint64_t done = nowUs();
            if (sentAt[i] >= warmEndUs) latencies.push_back(uint32_t(std::min<uint64_t>(done - sentAt[i], 4000000000u)));
            sentAt[i] = done;
            if (send(fds[i], ping, sizeof ping - 1, MSG_NOSIGNAL) != ssize_t(sizeof ping - 1)) failed = true;
        }
    }
}

Result measure(uint16_t port, pid_t serverPid, int clients, double seconds) {
    Result result;
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
        int fd = connectTo(port);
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
            workers.emplace_back(drive, std::cref(groups[size_t(t)]), warmEnd, end, std::ref(latencies[size_t(t)]),
                                 std::ref(failed));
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
            result.p50Us = all[all.size() / 2];
            result.p99Us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
        }
    }
    for (int fd : fds) close(fd);
    return result;
}


double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// One figure of one measured server over the rounds.
struct Figures {
    std::vector<double> perSecond, p99Us, cpu;
    void add(const Result& r) {
        perSecond.push_back(r.perSecond);
        p99Us.push_back(r.p99Us);
        cpu.push_back(r.serverCpu);
    }
};

Result measureCeiling(bool withEpoll, int clients, double seconds) {
    Ceiling ceiling = startCeiling(withEpoll);
    Result result = measure(ceiling.port, ceiling.pid, clients, seconds);
    stopCeiling(ceiling);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    if (seconds <= 0) seconds = 3.0;
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(atoi(argv[i]));
    if (counts.empty()) counts = {1, 16, 150};
    int rounds = getenv("PING_ROUNDS") ? atoi(getenv("PING_ROUNDS")) : 3;
    if (rounds < 1) rounds = 1;

    printf("ping round trips, one ping in flight per client, %.1f s per figure, median of %d rounds, %u cores\n",
           seconds, rounds, std::thread::hardware_concurrency());
    printf("%8s | %10s %8s %5s | %10s %8s | %10s %8s %5s | %6s %6s | %6s\n", "clients", "server/s", "p99 us",
           "cpu", "select/s", "p99 us", "epoll/s", "p99 us", "cpu", "/epoll", "p99 x", "/sel");
    int status = 0;
    for (int clients : counts) {
        Figures server, selectCeiling, epollCeiling;
        std::vector<double> ratio, p99Ratio, selectRatio;
        bool ok = true;
        for (int round = 0; round < rounds && ok; ++round) {
            Result real;
            {
                qt::Server process(benchServer({"--quiet", "--max-per-address", "0"}));  // up to 150 from 127.0.0.1
                real = measure(process.port, process.pid, clients, seconds);
            }
            Result viaSelect = measureCeiling(false, clients, seconds);
            Result viaEpoll = measureCeiling(true, clients, seconds);
            if (!real.ok || !viaSelect.ok || !viaEpoll.ok) {
                printf("%8d | measurement failed (server %s, select ceiling %s, epoll ceiling %s)\n", clients,
                       real.ok ? "ok" : "failed", viaSelect.ok ? "ok" : "failed", viaEpoll.ok ? "ok" : "failed");
                status = 1;
                ok = false;
                break;
            }
            server.add(real);
            selectCeiling.add(viaSelect);
            epollCeiling.add(viaEpoll);
            ratio.push_back(real.perSecond / viaEpoll.perSecond);
            p99Ratio.push_back(real.p99Us / viaEpoll.p99Us);
            selectRatio.push_back(real.perSecond / viaSelect.perSecond);
        }
        if (!ok) continue;
        printf("%8d | %10.0f %8.0f %4.0f%% | %10.0f %8.0f | %10.0f %8.0f %4.0f%% | %6.2f %6.2f | %6.2f\n", clients,
               median(server.perSecond), median(server.p99Us), 100 * median(server.cpu),
               median(selectCeiling.perSecond), median(selectCeiling.p99Us), median(epollCeiling.perSecond),
               median(epollCeiling.p99Us), 100 * median(epollCeiling.cpu), median(ratio), median(p99Ratio),
               median(selectRatio));
        fflush(stdout);
    }
    printf("/epoll: server rt/s over the epoll ceiling's; p99 x: server p99 over the epoll ceiling's;\n"
           "/sel: server rt/s over the select ceiling's (each the median of the per-round ratios)\n");
    return status;
}
