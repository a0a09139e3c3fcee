// Resident memory and idle CPU of the server, read from outside through /proc:
// VmRSS and VmHWM from /proc/<pid>/status, utime + stime from /proc/<pid>/stat.
//
//   footprint_bench [idle seconds, default 10]
//
// Figures: memory just after start; CPU over the idle seconds with nobody connected;
// memory with 150 clients greeted and grouped into rooms of four; CPU over the same
// idle time with those 150 connected and silent. CPU is given both from the 10 ms ticks
// of utime + stime and from the nanoseconds of /proc/<pid>/schedstat.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"
#include "tests/support/harness.h"

namespace {

// Time on a CPU in seconds from /proc/<pid>/schedstat, which counts nanoseconds where
// utime + stime count 10 ms ticks.
double scheduledSeconds(pid_t pid) {
    std::string text = qt::readFile("/proc/" + std::to_string(pid) + "/schedstat");
    return text.empty() ? -1 : double(strtoull(text.c_str(), nullptr, 10)) / 1e9;
}

struct Idle {
    double ticks;      // utime + stime
    double scheduled;  // schedstat
};

Idle idleCpu(pid_t pid, int seconds) {
    double before = qt::cpuSeconds(pid);
    double scheduledBefore = scheduledSeconds(pid);
    sleep(unsigned(seconds));
    return Idle{qt::cpuSeconds(pid) - before, scheduledSeconds(pid) - scheduledBefore};
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 10;
    if (seconds <= 0) seconds = 10;
    qt::Server server(benchServer({"--quiet", "--max-per-address", "0"}));  // 150 clients from 127.0.0.1
    usleep(300000);
    long idleRss = qt::statusKib(server.pid, "VmRSS");
    Idle idle = idleCpu(server.pid, seconds);

    std::vector<std::unique_ptr<qt::Client>> clients;
    bool ok = true;
    for (int i = 0; i < 150 && ok; ++i) {
        clients.push_back(std::make_unique<qt::Client>(server.port));
        ok = clients.back()->connected() && !clients.back()->hello("player" + std::to_string(i)).empty();
    }
    // Rooms of four: the first of each group creates, the others join.
    std::string code;
    for (int i = 0; i < 150 && ok; ++i) {
        qt::Client& client = *clients[size_t(i)];
        if (i % 4 == 0) {
            client.sendLine({{"t", "create"}, {"name", "room " + std::to_string(i / 4)}});
            auto joined = client.message();
            ok = joined && joined->contains("id");
            if (ok) code = (*joined)["id"];
        } else {
            client.sendLine({{"t", "join"}, {"room", code}});
            auto joined = client.message();
            ok = joined && joined->value("t", "") == "joined";
        }
    }
    usleep(300000);
    long busyRss = qt::statusKib(server.pid, "VmRSS");
    long peakRss = qt::statusKib(server.pid, "VmHWM");
    Idle connectedIdle = idleCpu(server.pid, seconds);

    printf("server footprint (%u cores)\n", std::thread::hardware_concurrency());
    printf("  RSS idle                         %8.2f MiB\n", double(idleRss) / 1024);
    printf("  RSS with 150 clients in rooms    %8.2f MiB   (peak %.2f MiB)%s\n", double(busyRss) / 1024,
           double(peakRss) / 1024, ok ? "" : "   [clients could not all connect and join]");
    printf("  CPU over %d s idle, nobody on    %8.3f s   (%.3f%% of a core; scheduled %.4f s, %.3f%%)\n", seconds,
           idle.ticks, 100 * idle.ticks / seconds, idle.scheduled, 100 * idle.scheduled / seconds);
    printf("  CPU over %d s idle, 150 on       %8.3f s   (%.3f%% of a core; scheduled %.4f s, %.3f%%)\n", seconds,
           connectedIdle.ticks, 100 * connectedIdle.ticks / seconds, connectedIdle.scheduled,
           100 * connectedIdle.scheduled / seconds);
    return ok ? 0 : 1;
}
