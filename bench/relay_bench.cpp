// Relay throughput side by side: the same bytes through a linked pipe of the server
// (with a budget that does not bind), through socat forwarding, and over a direct
// loopback connection; the server's peak memory; and the sustained rate of a room
// with the default budget once its burst is spent. The pipe and socat are measured in
// alternating rounds, since one pipe's rate can swing from run to run: each round's
// ratio is printed, and the worst of them beside the median.
//
// usage: relay_bench [MiB to push, default 256] [seconds of the sustained measure, default 10]
//        RELAY_ROUNDS=5 relay_bench ...   rounds (default 5)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"
#include "tests/support/harness.h"
#include "tests/support/rooms.h"

namespace {

using namespace rt;

constexpr size_t PATTERN_SIZE = 1 << 20;
constexpr size_t SEND_CHUNK = 1 << 16;

double seconds(uint64_t fromMs, uint64_t toMs) { return double(toMs - fromMs) / 1000.0; }

int listenLoopback(uint16_t& port) {
    int fd = qt::bindLoopback(port);
    if (listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool setBlocking(int fd) { return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0; }

// Pushes `total` bytes of the pattern from `from` to `to` (one thread sends, this one
// receives and checks every byte) and returns MB/s, or a negative figure when the
// bytes did not arrive whole and unchanged within the time-out.
double push(int from, int to, const std::string& pattern, uint64_t total, int timeoutMs) {
    setBlocking(from);
    setBlocking(to);
    timeval limit{timeoutMs / 1000, 0};
    setsockopt(to, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(from, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::atomic<bool> sendFailed{false};
    uint64_t start = qt::nowMs();
    std::thread sender([&] {
        for (uint64_t sent = 0; sent < total;) {
            size_t at = size_t(sent % PATTERN_SIZE);
            size_t length = std::min<uint64_t>({SEND_CHUNK, PATTERN_SIZE - at, total - sent});
            ssize_t n = send(from, pattern.data() + at, length, MSG_NOSIGNAL);
            if (n <= 0) {
                sendFailed = true;
                return;
            }
            sent += uint64_t(n);
        }
    });
    std::vector<char> buffer(SEND_CHUNK * 4);
    uint64_t received = 0;
    bool intact = true;
    while (received < total) {
        ssize_t n = recv(to, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        for (size_t done = 0; done < size_t(n);) {  // the pattern may wrap inside one read
            size_t at = size_t((received + done) % PATTERN_SIZE);
            size_t length = std::min(size_t(n) - done, PATTERN_SIZE - at);
            if (memcmp(buffer.data() + done, pattern.data() + at, length) != 0) intact = false;
            done += length;
        }
        received += uint64_t(n);
    }
    uint64_t end = qt::nowMs();
    sender.join();
    if (sendFailed || received != total || !intact) return -1;
    return double(total) / 1e6 / seconds(start, end > start ? end : start + 1);
}

int connectLoopback(uint16_t port) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        close(fd);
        usleep(20000);
    }
    return -1;
}

long peakRssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

double throughRelay(const std::string& pattern, uint64_t total, long& rssBeforeKb, long& rssAfterKb) {
    qt::Server server(benchServer({"--quiet", "--relay-kbps", "2000000000"}));
    std::string code;
    Member host = createRelayRoom(server.port, "bench host", code);
    Member joiner = joinRoom(server.port, "bench joiner", code, {&host});
    Pipe pipe = openPipe(server.port, host, joiner);
    if (!pipe.linked || !pipe.hostEnd->pending().empty()) return -1;
    rssBeforeKb = peakRssKb(server.pid);
    double rate = push(pipe.joinerEnd->fd, pipe.hostEnd->fd, pattern, total, 60000);
    rssAfterKb = peakRssKb(server.pid);
    return rate;
}

double throughSocat(const std::string& pattern, uint64_t total) {
    uint16_t sinkPort = 0;
    int sink = listenLoopback(sinkPort);
    uint16_t socatPort = qt::freePort();
    pid_t socat = fork();
    if (socat == 0) {
        std::string listen = "TCP-LISTEN:" + std::to_string(socatPort) + ",bind=127.0.0.1,reuseaddr";
        std::string target = "TCP:127.0.0.1:" + std::to_string(sinkPort);
        execlp("socat", "socat", listen.c_str(), target.c_str(), (char*)nullptr);
        _exit(127);
    }
    double rate = -1;
    int from = connectLoopback(socatPort);
    int to = from >= 0 ? accept(sink, nullptr, nullptr) : -1;
    if (to >= 0) rate = push(from, to, pattern, total, 60000);
    if (from >= 0) close(from);
    if (to >= 0) close(to);
    close(sink);
    kill(socat, SIGTERM);
    waitpid(socat, nullptr, 0);
    return rate;
}

double direct(const std::string& pattern, uint64_t total) {
    uint16_t port = 0;
    int listener = listenLoopback(port);
    int from = connectLoopback(port);
    int to = accept(listener, nullptr, nullptr);
    double rate = push(from, to, pattern, total, 60000);
    close(from);
    close(to);
    close(listener);
    return rate;
}

// A default room (32 KB/s) spends its 3 MiB burst at once; from then on each read
// of up to 16384 bytes waits for the refills to pay back the overdraft. The rate is
// taken between two reads, so the reads' granularity does not skew it.
void sustainedRate(int measureSeconds) {
    qt::Server server(benchServer({"--quiet"}));
    std::string code;
    Member host = createRelayRoom(server.port, "bench host", code);
    Member joiner = joinRoom(server.port, "bench joiner", code, {&host});
    Pipe pipe = openPipe(server.port, host, joiner);
    if (!pipe.linked) {
        printf("sustained rate: the pipe did not link\n");
        return;
    }
    int from = pipe.joinerEnd->fd, to = pipe.hostEnd->fd;
    setBlocking(from);
    setBlocking(to);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        std::string chunk(SEND_CHUNK, 'x');
        timeval limit{0, 200000};
        setsockopt(from, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        while (!stop) {
            ssize_t n = send(from, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        }
    });
    timeval limit{2, 0};
    setsockopt(to, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<char> buffer(1 << 16);
    uint64_t received = 0, burstEndMs = 0, startMs = 0, lastMs = 0, measured = 0;
    uint64_t deadline = qt::nowMs() + uint64_t(measureSeconds) * 1000 + 15000;
    uint64_t burstStart = qt::nowMs();
    // The burst; then the first read that the refills allow opens the window.
    while (qt::nowMs() < deadline) {
        ssize_t n = recv(to, buffer.data(), buffer.size(), 0);
        if (n <= 0) continue;
        received += uint64_t(n);
        uint64_t now = qt::nowMs();
        if (received < uint64_t(3145728) && burstEndMs == 0) continue;
        if (burstEndMs == 0) {
            burstEndMs = now;
            continue;
        }
        if (startMs == 0) {
            if (now - burstEndMs < 300) continue;  // still the tail of the burst
            startMs = lastMs = now;
            continue;
        }
        measured += uint64_t(n);
        lastMs = now;
        if (now - startMs >= uint64_t(measureSeconds) * 1000) break;
    }
    stop = true;
    pipe.joinerEnd->close();
    sender.join();
    if (startMs == 0 || lastMs <= startMs) {
        printf("sustained rate: not enough reads after the burst\n");
        return;
    }
    double rate = double(measured) / seconds(startMs, lastMs);
    printf("default room burst: %.2f MiB in %.2f s\n", double(received - measured) / 1048576.0,
           seconds(burstStart, burstEndMs));
    // Each turn that begins a new millisecond adds the milliseconds since the room's
    // last refill at 32 x 1024 B/s and drops the fraction of a byte: the more often the
    // loop turns, the more fractions it drops.
    const uint64_t perSecond = 32 * 1024;
    auto perTurn = [&](uint64_t ms) { return ms * perSecond / 1000; };
    printf("default room sustained: %.0f B/s over %.1f s (nominal %llu B/s: %.2f%%)\n", rate,
           seconds(startMs, lastMs), (unsigned long long)perSecond, 100.0 * rate / double(perSecond));
    printf("  refill: %.3f B per elapsed ms at each turn, the fraction dropped: %llu B/s turning every\n"
           "  100 ms (%llu B a turn), %llu B/s every 10 ms, %llu B/s every 1 ms\n",
           double(perSecond) / 1000.0, (unsigned long long)(perTurn(100) * 10), (unsigned long long)perTurn(100),
           (unsigned long long)(perTurn(10) * 100), (unsigned long long)(perTurn(1) * 1000));
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    int measureSeconds = argc > 2 ? std::atoi(argv[2]) : 10;
    int rounds = getenv("RELAY_ROUNDS") ? std::atoi(getenv("RELAY_ROUNDS")) : 5;
    if (mib == 0) mib = 256;
    if (measureSeconds <= 0) measureSeconds = 10;
    if (rounds < 1) rounds = 1;
    uint64_t total = mib * 1048576;
    signal(SIGPIPE, SIG_IGN);

    std::string pattern = randomBytes(PATTERN_SIZE, 42);
    printf("relay bench: %llu MiB one way, every byte checked, %d rounds\n", (unsigned long long)mib, rounds);
    fflush(stdout);
    long rssBefore = -1, rssAfter = -1;
    std::vector<double> relays, socats, ratios;
    bool failed = false;
    for (int round = 0; round < rounds; ++round) {
        double relay = throughRelay(pattern, total, rssBefore, rssAfter);
        double socat = throughSocat(pattern, total);
        if (relay <= 0 || socat <= 0) {
            printf("  round %d: %s failed\n", round + 1, relay <= 0 ? "the relay pipe" : "socat");
            failed = failed || relay <= 0;
            continue;
        }
        printf("  round %d: relay pipe %7.1f MB/s, socat %7.1f MB/s, relay / socat %5.2f\n", round + 1, relay,
               socat, relay / socat);
        fflush(stdout);
        relays.push_back(relay);
        socats.push_back(socat);
        ratios.push_back(relay / socat);
    }
    double loopback = direct(pattern, total);
    auto middle = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? -1.0 : v[v.size() / 2];
    };
    auto lowest = [](const std::vector<double>& v) {
        return v.empty() ? -1.0 : *std::min_element(v.begin(), v.end());
    };
    auto show = [](const char* what, double median, double worst) {
        if (median < 0) printf("  %-26s failed\n", what);
        else printf("  %-26s %9.1f MB/s median, %9.1f worst\n", what, median, worst);
    };
    show("server relay pipe", middle(relays), lowest(relays));
    show("socat forwarding", middle(socats), lowest(socats));
    if (loopback < 0) printf("  %-26s failed\n", "direct loopback");
    else printf("  %-26s %9.1f MB/s\n", "direct loopback", loopback);
    if (!ratios.empty())
        printf("  relay / socat              %9.2f median, %9.2f worst round\n", middle(ratios), lowest(ratios));
    if (!relays.empty() && loopback > 0) printf("  relay / direct             %9.2f\n", middle(relays) / loopback);
    printf("  server peak RSS (VmHWM)    %9ld KiB after linking, %ld KiB after the run (last round)\n", rssBefore,
           rssAfter);
    fflush(stdout);
    sustainedRate(measureSeconds);
    return failed || relays.empty() ? 1 : 0;
}
