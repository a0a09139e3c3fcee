// Ping round trips against the real server and against a ceiling: a minimal line
// server in the same shape (one thread, one select() loop, blocking sends) that answers
// every line with a fixed reply and does no JSON work. The ratio says what the
// server's own work per message costs.
//
//   ping_bench [seconds per measurement, default 3] [client counts, default 1 16 150]
//
// Each client keeps exactly one ping in flight (closed loop); the client threads run
// on the same machine, so the figures are for this machine only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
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
    if (ceiling.pid == 0) runCeilingServer(listener);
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

int connectTo(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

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

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    if (seconds <= 0) seconds = 3.0;
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(atoi(argv[i]));
    if (counts.empty()) counts = {1, 16, 150};

    printf("ping round trips, one ping in flight per client, %.1f s per figure, %u cores\n", seconds,
           std::thread::hardware_concurrency());
    printf("%8s | %12s %8s %8s %5s | %12s %8s %8s %5s | %6s\n", "clients", "server rt/s", "p50 us", "p99 us",
           "cpu", "ceiling rt/s", "p50 us", "p99 us", "cpu", "ratio");
    int status = 0;
    for (int clients : counts) {
        Result server;
        {
            qt::Server real({"--quiet", "--max-per-address", "0"});  // up to 150 from 127.0.0.1
            server = measure(real.port, real.pid, clients, seconds);
        }
        Ceiling ceiling = startCeiling();
        Result line = measure(ceiling.port, ceiling.pid, clients, seconds);
        stopCeiling(ceiling);
        if (!server.ok || !line.ok) {
            printf("%8d | measurement failed (server %s, ceiling %s)\n", clients, server.ok ? "ok" : "failed",
                   line.ok ? "ok" : "failed");
            status = 1;
            continue;
        }
        printf("%8d | %12.0f %8.0f %8.0f %4.0f%% | %12.0f %8.0f %8.0f %4.0f%% | %6.2f\n", clients, server.perSecond,
               server.p50Us, server.p99Us, 100 * server.serverCpu, line.perSecond, line.p50Us, line.p99Us,
               100 * line.serverCpu, server.perSecond / line.perSecond);
        fflush(stdout);
    }
    return status;
}
