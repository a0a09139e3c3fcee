// Valid requests against the loop: 64 rooms are listed (names of control characters,
// so that one list is about 34 KB), one of them a relayed game whose joiner sends a
// stamped packet through its pipe every 2 ms; then, one scenario after another,
//
//   addresses  88 connections from 88 addresses send "list" as fast as they can
//   in turn    the same 88 with one "list" in flight each
//   one        24 connections from one address (its cap) as fast as they can
//   lobby      86 connections from 86 addresses alternate "list" and "ping"
//
// while a bystander pings once every 2 ms. It judges by the bystander's round trip and
// the relayed packets' one-way delay (p50, p99, max), and prints the requests answered
// per second and the server's share of a core. The flooding threads run at a lower
// priority than the server and the measuring threads, since on a real server they
// would be other machines. Every wait is bounded.
//
//   lobby_flood_bench [seconds per scenario, default 3]
//   QORN_BENCH_REALTIME=1 lobby_flood_bench   runs the server first in line for a CPU
//       (SCHED_FIFO, needs the right to), and the measuring threads too: on a machine
//       busy with other work that leaves the server's own delays, not the scheduler's
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"
#include "tests/support/harness.h"
#include "tests/support/rooms.h"

namespace {

constexpr int LISTED_ROOMS = 64;
constexpr int FLOOD_THREADS = 4;
constexpr uint64_t PACE_US = 2000;

uint64_t nowUs() { return benchNowUs(); }

struct Figures {
    uint32_t p50 = 0, p99 = 0, max = 0;
    size_t count = 0;
    bool lost = false;  // something went unanswered
};

Figures summarise(std::vector<uint32_t> us, bool lost) {
    Figures f;
    f.lost = lost;
    f.count = us.size();
    if (us.empty()) return f;
    std::sort(us.begin(), us.end());
    f.p50 = us[us.size() / 2];
    f.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    f.max = us.back();
    return f;
}

void print(const char* what, const Figures& f) {
    printf("    %-22s p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  (%zu)%s\n", what, f.p50 / 1000.0, f.p99 / 1000.0,
           f.max / 1000.0, f.count, f.lost ? "  SOME LOST" : "");
}

// A name of `length` bytes, all control characters but the last two, which tell it apart.
std::string controlName(char fill, size_t length, int n) {
    std::string name(length - 2, fill);
    name.push_back(char('a' + n / 26));
    name.push_back(char('a' + n % 26));
    return name;
}

// The flooders stand for other machines: on this one they yield to the server and to
// the threads that measure, so that the figures show the server's delays.
void yieldToTheMeasure() {
    const pid_t self = pid_t(syscall(SYS_gettid));
    sched_param ordinary{};
    sched_setscheduler(self, SCHED_OTHER, &ordinary);  // a raised parent is not inherited
    setpriority(PRIO_PROCESS, id_t(self), 10);
}

void flood(const std::vector<int>& fds, const std::string& lines, uint64_t endUs, std::atomic<uint64_t>& replies) {
    yieldToTheMeasure();
    floodSockets(fds, lines, endUs, replies);
}

// As flood, but each socket has one round of the lines in flight: the next is sent
// once every reply of the last has come.
void askInTurn(const std::vector<int>& fds, const std::string& lines, uint64_t endUs, std::atomic<uint64_t>& replies) {
    yieldToTheMeasure();
    const long perRound = std::count(lines.begin(), lines.end(), '\n');
    std::vector<long> awaited(fds.size(), 0);
    std::vector<pollfd> polls(fds.size());
    for (size_t i = 0; i < fds.size(); ++i) polls[i] = pollfd{fds[i], POLLIN, 0};
    static thread_local char sink[1 << 16];
    while (benchNowUs() < endUs) {
        for (size_t i = 0; i < fds.size(); ++i) {
            if (awaited[i] > 0) continue;
            if (::send(fds[i], lines.data(), lines.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(lines.size()))
                awaited[i] = perRound;
        }
        if (poll(polls.data(), polls.size(), 50) <= 0) continue;
        for (size_t i = 0; i < polls.size(); ++i) {
            if (!(polls[i].revents & POLLIN)) continue;
            ssize_t n = recv(fds[i], sink, sizeof sink, MSG_DONTWAIT);
            for (ssize_t k = 0; k < n; ++k) {
                if (sink[k] != '\n') continue;
                ++replies;
                --awaited[i];
            }
        }
    }
}

// Pings once per PACE_US until the end; stops at the first that goes unanswered.
Figures bystander(qt::Client& client, uint64_t endUs) {
    std::vector<uint32_t> latencies;
    bool lost = false;
    for (int n = 0; n < 100000 && nowUs() < endUs; ++n) {
        uint64_t sent = nowUs();
        if (!client.send("{\"t\":\"ping\"}\n")) return summarise(latencies, true);
        auto reply = client.line(5000);
        if (!reply || *reply != R"({"t":"pong"})") {
            lost = true;
            break;
        }
        uint64_t back = nowUs();
        latencies.push_back(uint32_t(back - sent));
        if (back - sent < PACE_US) usleep(useconds_t(PACE_US - (back - sent)));
    }
    return summarise(latencies, lost);
}

// The relayed game: the joiner's end sends its clock every PACE_US, the host's end
// reads them and records how long each took.
struct RelayProbe {
    int from = -1, to = -1;
    std::atomic<bool> stop{false};
    std::atomic<bool> measuring{false};
    std::mutex lock;
    std::vector<uint32_t> delays;  // under lock
    std::thread sender, receiver;

    void start() {
        sender = std::thread([this] {
            for (int n = 0; n < 1000000 && !stop; ++n) {
                uint64_t stamp = nowUs();
                if (::send(from, &stamp, sizeof stamp, MSG_NOSIGNAL) != sizeof stamp) return;
                usleep(useconds_t(PACE_US));
            }
        });
        receiver = std::thread([this] {
            timeval limit{0, 200000};
            setsockopt(to, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            char buffer[4096];
            size_t held = 0;
            while (!stop) {
                ssize_t n = recv(to, buffer + held, sizeof buffer - held, 0);
                if (n == 0) return;
                if (n < 0) continue;  // the time-out: look at the stop flag
                held += size_t(n);
                uint64_t now = nowUs();
                size_t whole = held / 8 * 8;
                for (size_t at = 0; at < whole; at += 8) {
                    uint64_t stamp;
                    memcpy(&stamp, buffer + at, 8);
                    if (!measuring) continue;
                    std::lock_guard<std::mutex> hold(lock);
                    delays.push_back(uint32_t(now - stamp));
                }
                memmove(buffer, buffer + whole, held - whole);
                held -= whole;
            }
        });
    }
    std::vector<uint32_t> take() {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<uint32_t> taken;
        taken.swap(delays);
        return taken;
    }
    void finish() {
        stop = true;
        if (sender.joinable()) sender.join();
        if (receiver.joinable()) receiver.join();
    }
};

struct Scenario {
    const char* title;
    int connections;
    bool oneAddress;
    bool inTurn;  // one round of lines in flight, not as many as the sockets take
    std::string lines;
};

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    if (seconds <= 0 || seconds > 60) seconds = 3.0;

    qt::Server server(benchServer({"--quiet", "--relay-kbps", "1000000"}));
    const char* realtime = getenv("QORN_BENCH_REALTIME");
    if (realtime && *realtime == '1') {
        // The server and the measuring threads (this one and the relay's, which
        // inherit it); the flooding threads go back to the ordinary policy.
        sched_param first{};
        first.sched_priority = 10;
        if (sched_setscheduler(server.pid, SCHED_FIFO, &first) != 0 || sched_setscheduler(0, SCHED_FIFO, &first) != 0)
            printf("lobby flood: could not raise the server\n");
    }

    // 63 rooms of hosts from addresses of their own, and a relayed game.
    std::vector<std::unique_ptr<qt::Client>> hosts;
    for (int i = 0; i < LISTED_ROOMS - 1; ++i) {
        std::string address = "127.0.2." + std::to_string(i + 1);
        hosts.push_back(std::make_unique<qt::Client>(server.port, address.c_str()));
        hosts.back()->hello(controlName('\x02', 31, i));
        hosts.back()->sendLine({{"t", "create"}, {"name", controlName('\x01', 47, i)}});
        rt::awaitType(*hosts.back(), "room");
    }
    std::string code;
    rt::Member relayHost = rt::createRelayRoom(server.port, controlName('\x03', 31, 0), code);
    rt::Member relayJoiner = rt::joinRoom(server.port, "joiner", code, {&relayHost});
    rt::Pipe pipe = rt::openPipe(server.port, relayHost, relayJoiner);
    qt::Client watcher(server.port);
    std::string welcome = watcher.hello("bystander");
    size_t listBytes = rt::listRooms(watcher).size() + 1;
    if (!pipe.linked || welcome.empty()) {
        printf("lobby flood: the relayed game could not be set up\n");
        return 1;
    }

    RelayProbe relay;
    relay.from = pipe.joinerEnd->fd;
    relay.to = pipe.hostEnd->fd;
    relay.start();

    printf("lobby flood: %d rooms listed, one list %zu bytes, %.1f s per scenario%s\n", LISTED_ROOMS, listBytes,
           seconds, realtime && *realtime == '1' ? ", the server first in line" : "");
    relay.measuring = true;
    Figures calmPing = bystander(watcher, nowUs() + 1000000);
    relay.measuring = false;
    printf("  calm\n");
    print("bystander ping", calmPing);
    print("relayed packet", summarise(relay.take(), false));

    const Scenario scenarios[] = {
        {"88 addresses, list as fast as they can", 88, false, false, "{\"t\":\"list\"}\n"},
        {"88 addresses, one list in flight each", 88, false, true, "{\"t\":\"list\"}\n"},
        {"one address, 24 connections, list", 24, true, false, "{\"t\":\"list\"}\n"},
        {"busy lobby, 86 addresses, list and ping", 86, false, false, "{\"t\":\"list\"}\n{\"t\":\"ping\"}\n"},
    };
    int failed = 0;
    for (const Scenario& scenario : scenarios) {
        std::vector<std::unique_ptr<qt::Client>> clients;
        std::vector<std::vector<int>> groups(FLOOD_THREADS);
        openFlooders(
            server.port, scenario.connections,
            [&](int i) { return scenario.oneAddress ? std::string("127.0.1.1") : "127.0.3." + std::to_string(i + 1); },
            clients, groups);
        std::atomic<uint64_t> replies{0};
        uint64_t floodEnd = nowUs() + uint64_t((seconds + 0.5) * 1e6);
        std::vector<std::thread> threads;
        for (auto& group : groups)
            threads.emplace_back(scenario.inTurn ? askInTurn : flood, std::cref(group), std::cref(scenario.lines),
                                 floodEnd, std::ref(replies));
        usleep(300000);  // the flood is under way
        double cpuBefore = qt::cpuSeconds(server.pid);
        uint64_t from = nowUs();
        uint64_t repliesBefore = replies;
        relay.take();
        relay.measuring = true;
        Figures ping = bystander(watcher, floodEnd - 200000);
        relay.measuring = false;
        double elapsed = double(nowUs() - from) / 1e6;
        double cpu = (qt::cpuSeconds(server.pid) - cpuBefore) / elapsed;
        uint64_t answered = replies - repliesBefore;
        for (auto& t : threads) t.join();
        Figures relayed = summarise(relay.take(), false);
        printf("  %s\n", scenario.title);
        print("bystander ping", ping);
        print("relayed packet", relayed);
        printf("    replies %.0f per second, server cpu %.0f%% of a core\n", double(answered) / elapsed, 100 * cpu);
        if (ping.lost || ping.count == 0 || relayed.count == 0) failed = 1;
        clients.clear();
        usleep(300000);  // the server lets them go
    }
    relay.finish();
    return failed;
}
