// A hostile figure: 100 connections flood the server with 6 KB lines nested thousands
// of levels deep, each still a valid ping, while one bystander keeps one ping in
// flight. Prints the bystander's round trip before and during the flood, how many
// flood lines the server answered, and its share of a core.
//
//   flood_bench [seconds of flood, default 3] [flooding connections, default 100] [type, default ping]
//
// Another type (say "lock") makes every flood line one whose handler reads members
// beyond the type, for which the whole document is built.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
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

constexpr size_t LINE_BYTES = 6000;
constexpr int FLOOD_THREADS = 4;

// {"t":"<type>","n":[[[...]]]} of LINE_BYTES bytes with its line feed.
std::string nestedLine(const std::string& type) {
    const std::string head = "{\"t\":\"" + type + "\",\"n\":";
    size_t depth = (LINE_BYTES - head.size() - 2) / 2;
    return head + std::string(depth, '[') + std::string(depth, ']') + "}\n";
}

uint64_t nowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

struct Pings {
    double medianUs = -1, p99Us = -1;
    size_t count = 0;
};

// Closed-loop pings from the bystander until the end; -1 figures when one went unanswered.
Pings bystander(qt::Client& client, uint64_t endUs) {
    std::vector<uint32_t> latencies;
    while (nowUs() < endUs) {
        uint64_t sent = nowUs();
        if (!client.send("{\"t\":\"ping\"}\n")) return {};
        auto reply = client.line(5000);
        if (!reply || *reply != R"({"t":"pong"})") return {};
        latencies.push_back(uint32_t(nowUs() - sent));
    }
    std::sort(latencies.begin(), latencies.end());
    Pings result;
    result.count = latencies.size();
    if (latencies.empty()) return result;
    result.medianUs = latencies[latencies.size() / 2];
    result.p99Us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    int flooders = argc > 2 ? atoi(argv[2]) : 100;
    if (seconds <= 0) seconds = 3.0;
    if (flooders < 1 || flooders > 150) flooders = 100;
    const std::string type = argc > 3 ? argv[3] : "ping";
    const std::string line = nestedLine(type);

    qt::Server server(benchServer({"--quiet", "--max-per-address", "0"}));  // 101 peers from 127.0.0.1
    qt::Client watcher(server.port);
    watcher.hello("bystander");
    Pings calm = bystander(watcher, nowUs() + 1000000);

    std::vector<std::unique_ptr<qt::Client>> clients;
    std::vector<std::vector<int>> groups(FLOOD_THREADS);
    openFlooders(server.port, flooders, nullptr, clients, groups);
    std::atomic<uint64_t> replies{0};
    uint64_t floodEnd = nowUs() + uint64_t((seconds + 0.5) * 1e6);
    std::vector<std::thread> threads;
    for (auto& group : groups)
        threads.emplace_back(floodSockets, std::cref(group), std::cref(line), floodEnd, std::ref(replies));
    usleep(300000);  // the flood is under way
    double cpuBefore = qt::cpuSeconds(server.pid);
    uint64_t from = nowUs();
    uint64_t repliesBefore = replies;
    Pings stormy = bystander(watcher, floodEnd - 200000);
    double elapsed = double(nowUs() - from) / 1e6;
    double cpu = (qt::cpuSeconds(server.pid) - cpuBefore) / elapsed;
    uint64_t answered = replies - repliesBefore;
    for (auto& t : threads) t.join();

    printf("nested-line flood: %d connections sending %zu-byte \"%s\" lines nested %zu deep, %.1f s\n", flooders,
           line.size(), type.c_str(), (line.size() - type.size() - 14) / 2, seconds);
    if (calm.medianUs < 0 || stormy.medianUs < 0) {
        printf("  the bystander's ping went unanswered\n");
        return 1;
    }
    printf("  bystander ping, calm:    median %8.0f us, p99 %8.0f us (%zu pings)\n", calm.medianUs, calm.p99Us,
           calm.count);
    printf("  bystander ping, flooded: median %8.0f us, p99 %8.0f us (%zu pings)\n", stormy.medianUs, stormy.p99Us,
           stormy.count);
    printf("  flood lines answered: %.0f per second; server cpu %.0f%% of a core\n", double(answered) / elapsed,
           100 * cpu);
    return 0;
}
