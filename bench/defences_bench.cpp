// Defences aimed at players, everything over loopback, each client bound to a source
// address of its own (127.0.0.0/8 is all loopback). Part of bench/run's many-addresses
// section:
//
//   guard attack     4 addresses guess wrong at 2 password rooms, 5 guesses a
//                    connection, as fast as the server answers; friends from fresh
//                    addresses join with the right password: how many get in
//   squatters        7 addresses x 23 greeted idle connections that reconnect and greet
//                    at once when one is closed; 20 newcomers say hello: how many are
//                    welcomed and still connected a while later
//   silent flood     200 addresses reopen silent connections, about 3,200 a second;
//                    20 players say hello 0.1 to 2.0 s after connecting: how many
//                    are welcomed
//   griefer          a member toggles "away" as fast as the server reads; a member
//                    reading 125 KB/s: dropped or not, and when it sees the final state
//   churn            88 addresses send 40 lists (12 KB each) a connection and reconnect,
//                    against the same with steady connections: lists a second and the
//                    server's CPU
//   connect storm    150 connects from 150 addresses at once, twice: time to the welcome
//
// Every phase ends by itself: fixed counts, each wait bounded, each flood bounded in time.
//
//   defences_bench [seconds per flood, default 3]
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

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

using qt::json;
using ClientPtr = std::unique_ptr<qt::Client>;

uint64_t nowUs() { return benchNowUs(); }

std::string address(int block, int n) { return benchAddress(block, n); }

bool alive(qt::Client& client) {
    if (!client.connected() || !client.sendLine({{"t", "ping"}})) return false;
    for (int i = 0; i < 8; ++i) {
        auto line = client.line(2000);
        if (!line) return false;
        if (*line == R"({"t":"pong"})") return true;
    }
    return false;
}

void row(const char* figure, const std::string& value) { printf("  %-52s %s\n", figure, value.c_str()); }

// "create", its code; the "joined" and "room" lines consumed.
std::string createRoom(qt::Client& host, json request) {
    request["t"] = "create";
    host.sendLine(request);
    std::string code = rt::awaitType(host, "joined").value_or(json::object()).value("id", "");
    rt::awaitType(host, "room");
    return code;
}

// "join"; the "joined" line and every member's "room" line consumed.
void joinRoom(qt::Client& joiner, const std::string& code, std::vector<qt::Client*> members) {
    joiner.sendLine({{"t", "join"}, {"room", code}});
    rt::awaitType(joiner, "joined");
    members.push_back(&joiner);
    for (qt::Client* member : members) rt::awaitType(*member, "room");
}

std::string ofTotal(int part, int whole) { return std::to_string(part) + " of " + std::to_string(whole); }

// ---- guard attack ------------------------------------------------------------------

struct GuardAttack {
    int friendsIn = 0, friends = 0;
    long wrong = 0;       // wrong guesses sent
    bool afterThirty = false;  // a friend got in after 30 wrong from one address
};

GuardAttack friendsUnderGuardAttack(double seconds) {
    qt::Server server(benchServer({"--quiet"}));
    std::vector<ClientPtr> hosts;
    std::vector<std::string> codes;
    for (int r = 0; r < 2; ++r) {
        ClientPtr host = greetedFrom(server.port, address(40, r), "host");
        if (!host) return {};
        codes.push_back(createRoom(*host, {{"name", "pin " + std::to_string(r)}, {"pw", "2468"}}));
        hosts.push_back(std::move(host));
    }
    GuardAttack result;
    std::atomic<long> wrong{0};
    const uint64_t endUs = nowUs() + uint64_t(seconds * 1e6);
    auto guesser = [&](int g) {
        for (int n = 0; nowUs() < endUs && n < 100000; ++n) {
            qt::Client c(server.port, address(41, g).c_str());
            if (!c.connected()) continue;
            std::string burst = R"({"t":"hello","name":"guess"})" "\n";
            for (int k = 0; k < 5; ++k)
                burst += json{{"t", "join"}, {"room", codes[size_t(k % 2)]}, {"pw", std::to_string(1000 + n * 5 + k)}}.dump() + "\n";
            if (!c.send(burst)) continue;
            wrong += 5;
            for (int k = 0; k < 6 && c.line(2000); ++k) {
            }
            closeAbruptly(c);
        }
    };
    std::vector<std::thread> threads;
    for (int g = 0; g < 4; ++g) threads.emplace_back(guesser, g);
    const int FRIENDS = 30;
    for (int i = 0; i < FRIENDS; ++i) {
        usleep(useconds_t(seconds * 1e6 / FRIENDS));
        ClientPtr f = greetedFrom(server.port, address(42, i), "friend");
        ++result.friends;
        if (!f) continue;
        f->sendLine({{"t", "join"}, {"room", codes[size_t(i % 2)]}, {"pw", "2468"}});
        auto reply = f->line(2000);
        if (reply && reply->find("\"t\":\"joined\"") != std::string::npos) ++result.friendsIn;
        closeAbruptly(*f);
    }
    for (auto& t : threads) t.join();
    result.wrong = wrong;
    // 30 wrong from one address, then a friend on another with the right password.
    for (int c = 0; c < 6; ++c) {
        qt::Client g(server.port, address(43, 0).c_str());
        std::string burst = R"({"t":"hello","name":"guess"})" "\n";
        for (int k = 0; k < 5; ++k) burst += json{{"t", "join"}, {"room", codes[0]}, {"pw", "0000"}}.dump() + "\n";
        g.send(burst);
        for (int k = 0; k < 6 && g.line(2000); ++k) {
        }
        closeAbruptly(g);
    }
    ClientPtr f = greetedFrom(server.port, address(43, 1), "friend");
    if (f) {
        f->sendLine({{"t", "join"}, {"room", codes[0]}, {"pw", "2468"}});
        result.afterThirty = f->line(2000).value_or("").find("\"t\":\"joined\"") != std::string::npos;
    }
    return result;
}

// ---- squatters ---------------------------------------------------------------------

int newcomersKeptUnderSquatters(int holdSeconds, int& reconnects) {
    qt::Server server(benchServer({"--quiet"}));
    std::mutex lock;
    std::vector<std::pair<ClientPtr, int>> squatters;  // connection and its address
    for (int a = 0; a < 7; ++a)
        for (int k = 0; k < 23 && squatters.size() < 160; ++k)
            if (ClientPtr c = greetedFrom(server.port, address(44, a), "squat")) squatters.emplace_back(std::move(c), a);
    std::atomic<bool> stop{false};
    std::atomic<int> again{0};
    // Reads every squatter; one that is closed reconnects and says hello at once.
    std::thread watcher([&] {
        const uint64_t endUs = nowUs() + uint64_t(holdSeconds + 30) * 1000000;
        while (!stop && nowUs() < endUs) {
            std::vector<pollfd> polls;
            {
                std::lock_guard<std::mutex> guard(lock);
                for (auto& s : squatters) polls.push_back({s.first->fd, POLLIN, 0});
            }
            if (poll(polls.data(), polls.size(), 50) <= 0) continue;
            std::lock_guard<std::mutex> guard(lock);
            for (size_t i = 0; i < polls.size(); ++i) {
                if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char chunk[4096];
                if (recv(polls[i].fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) continue;
                auto& s = squatters[i];
                closeAbruptly(*s.first);
                s.first = std::make_unique<qt::Client>(server.port, address(44, s.second).c_str());
                s.first->send(R"({"t":"hello","name":"squat"})" "\n");
                ++again;
            }
        }
    });
    std::vector<ClientPtr> newcomers;
    for (int i = 0; i < 20; ++i) {
        auto c = std::make_unique<qt::Client>(server.port, address(45, i).c_str());
        if (c->connected() && welcomed(c->hello("newcomer"))) newcomers.push_back(std::move(c));
    }
    sleep(unsigned(holdSeconds));
    int kept = 0;
    for (auto& c : newcomers) kept += alive(*c) ? 1 : 0;
    stop = true;
    watcher.join();
    reconnects = again;
    return kept;
}

// ---- silent flood ------------------------------------------------------------------

int lateGreetersUnderSilentFlood(double& connectsPerSecond) {
    qt::Server server(benchServer({"--quiet"}));
    std::atomic<bool> stop{false};
    std::atomic<long> connects{0};
    const uint64_t endUs = nowUs() + 60 * 1000000ull;
    // 200 addresses, each keeping one silent connection and reopening it in turn: a new
    // one opened, then the old one closed, 400 a second from each of 8 threads.
    auto flooder = [&](int first) {
        std::vector<int> fds;
        for (int a = first; a < 200; a += 8) fds.push_back(qt::connectLoopback(server.port, 0, 0, address(46, a).c_str()));
        uint64_t nextUs = nowUs();
        for (size_t i = 0; !stop && nowUs() < endUs; i = (i + 1) % fds.size()) {
            nextUs += 2500;
            uint64_t now = nowUs();
            if (nextUs > now) usleep(useconds_t(nextUs - now));
            int fresh = qt::connectLoopback(server.port, 0, 0, address(46, first + int(i) * 8).c_str());
            if (fds[i] >= 0) {
                linger reset{1, 0};
                setsockopt(fds[i], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                close(fds[i]);
            }
            fds[i] = fresh;
            ++connects;
        }
        for (int fd : fds)
            if (fd >= 0) close(fd);
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < 8; ++w) threads.emplace_back(flooder, w);
    usleep(1000000);
    long before = connects;
    uint64_t startUs = nowUs();
    std::atomic<int> welcomedCount{0};
    for (int round = 0; round < 5; ++round) {
        std::vector<std::thread> players;
        for (int k = 0; k < 4; ++k) {
            int i = round * 4 + k;
            players.emplace_back([&, i] {
                qt::Client c(server.port, address(47, i).c_str());
                usleep(useconds_t(100000 * (i + 1)));  // 0.1 to 2.0 s
                if (c.connected() && welcomed(c.hello("late"))) ++welcomedCount;
                closeAbruptly(c);
            });
        }
        for (auto& p : players) p.join();
    }
    connectsPerSecond = double(connects - before) / (double(nowUs() - startUs) / 1e6);
    stop = true;
    for (auto& t : threads) t.join();
    return welcomedCount;
}

// ---- griefer -----------------------------------------------------------------------

struct Griefer {
    bool dropped = true;
    double finalSeenMs = -1;  // after the flood's end
    long toggles = 0;
    int states = 0;           // room states the slow member received
};

Griefer slowMemberUnderGriefer(double seconds) {
    qt::Server server(benchServer({"--quiet"}));
    Griefer result;
    qt::Client host(server.port, address(48, 0).c_str());
    host.hello("host");
    std::string code = createRoom(host, {{"name", "open"}});
    qt::Client slow(server.port, address(48, 1).c_str());
    slow.hello("slow");
    joinRoom(slow, code, {&host});
    qt::Client griefer(server.port, address(48, 2).c_str());
    griefer.hello("grief");
    joinRoom(griefer, code, {&host, &slow});
    std::atomic<uint64_t> floodEndUs{0};
    // The slow member reads 1,250 bytes every 10 ms until 5 s after the flood's end,
    // noting its latest room state and when it came.
    uint64_t lastStateUs = 0;
    bool lastIsFinal = false;
    std::thread reader([&] {
        std::string got;
        fcntl(slow.fd, F_SETFL, fcntl(slow.fd, F_GETFL) | O_NONBLOCK);
        const uint64_t limitUs = nowUs() + uint64_t((seconds + 30) * 1e6);
        while (nowUs() < limitUs && (floodEndUs == 0 || nowUs() < floodEndUs + 5000000)) {
            char chunk[1250];
            ssize_t n = recv(slow.fd, chunk, sizeof chunk, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return;  // dropped
            if (n > 0) got.append(chunk, size_t(n));
            for (size_t at; (at = got.find('\n')) != std::string::npos; got.erase(0, at + 1)) {
                json m = json::parse(got.substr(0, at), nullptr, false);
                if (!m.is_object() || m.value("t", "") != "room") continue;
                ++result.states;
                lastStateUs = nowUs();
                lastIsFinal = m["players"].size() == 3 && m["players"][2].value("away", false);
            }
            usleep(10000);
        }
        result.dropped = false;
    });
    // As fast as the server reads: windows of toggles, each sent whole, the replies thrown
    // away; a small send buffer, so that what is sent is about what the server has read.
    int small = 16384;
    setsockopt(griefer.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    fcntl(griefer.fd, F_SETFL, fcntl(griefer.fd, F_GETFL) | O_NONBLOCK);
    const uint64_t endUs = nowUs() + uint64_t(seconds * 1e6);
    std::string off = R"({"t":"away","on":false})" "\n", on = R"({"t":"away","on":true})" "\n";
    std::string window;
    for (int i = 0; i < 64; ++i) window += off + on;
    size_t offset = 0;
    while (nowUs() < endUs || offset != 0) {
        ssize_t n = send(griefer.fd, window.data() + offset, window.size() - offset, MSG_NOSIGNAL);
        if (n > 0) offset += size_t(n);
        if (offset == window.size()) {
            offset = 0;
            result.toggles += 128;
        }
        char sink[65536];
        while (recv(griefer.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        while (recv(host.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        if (n <= 0) usleep(1000);
        if (nowUs() > endUs + 5000000) break;
    }
    // Every window ends with "away"; the flood ends when the server has read its last line.
    send(griefer.fd, "{\"t\":\"ping\"}\n", 13, MSG_NOSIGNAL);
    std::string tail;
    for (const uint64_t limitUs = nowUs() + 30000000; nowUs() < limitUs && tail.find("{\"t\":\"pong\"}") == std::string::npos;) {
        char sink[65536];
        ssize_t n = recv(griefer.fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) tail.append(sink, size_t(n));
        if (tail.size() > 65536) tail.erase(0, tail.size() - 64);
        while (recv(host.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        if (n <= 0) usleep(1000);
    }
    floodEndUs = nowUs();
    // Keep draining the griefer and host meanwhile, so that they do not stall.
    const uint64_t drainEnd = nowUs() + 5000000;
    while (nowUs() < drainEnd) {
        char sink[65536];
        while (recv(griefer.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        while (recv(host.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        usleep(5000);
    }
    reader.join();
    if (!result.dropped && lastIsFinal) result.finalSeenMs = double(lastStateUs - floodEndUs) / 1000;
    return result;
}

// ---- churn -------------------------------------------------------------------------

constexpr int LISTS_PER_CONNECTION = 40;  // about the 512 KiB a fresh connection may spend at once

struct Churn {
    double listsPerSecond = 0, cpuPercent = -1;
};

Churn listsUnderChurn(double seconds, bool reconnect) {
    qt::Server server(benchServer({"--quiet"}));
    std::vector<ClientPtr> hosts;
    // Names as long as they may be: a list of about 12 KB.
    for (int i = 0; i < 60; ++i) {
        std::string number = std::to_string(i);
        ClientPtr host = greetedFrom(server.port, address(50, i / 4), std::string(31 - number.size(), 'h') + number);
        if (!host) continue;
        host->sendLine({{"t", "create"}, {"name", std::string(47 - number.size(), 'r') + number}});
        rt::awaitType(*host, "room");
        hosts.push_back(std::move(host));
    }
    std::atomic<long> lists{0};
    std::string burst;
    for (int k = 0; k < LISTS_PER_CONNECTION; ++k) burst += "{\"t\":\"list\"}\n";
    const uint64_t endUs = nowUs() + uint64_t(seconds * 1e6);
    auto worker = [&](int first) {
        std::vector<ClientPtr> mine;
        for (int a = first; a < 88; a += 8) mine.push_back(greetedFrom(server.port, address(51, a), "lists"));
        for (int n = 0; nowUs() < endUs && n < 1000000; ++n) {
            size_t k = size_t(n) % mine.size();
            int a = first + int(k) * 8;
            if (!mine[k]) {
                mine[k] = greetedFrom(server.port, address(51, a), "lists");
                if (!mine[k]) continue;
            }
            if (!mine[k]->send(burst)) {
                mine[k].reset();
                continue;
            }
            for (int r = 0; r < LISTS_PER_CONNECTION; ++r) {
                auto line = mine[k]->line(5000);
                if (!line) break;
                ++lists;
            }
            if (reconnect) {
                closeAbruptly(*mine[k]);
                mine[k].reset();
            }
        }
    };
    double cpuBefore = qt::cpuSeconds(server.pid);
    uint64_t startUs = nowUs();
    std::vector<std::thread> threads;
    for (int w = 0; w < 8; ++w) threads.emplace_back(worker, w);
    for (auto& t : threads) t.join();
    double elapsed = double(nowUs() - startUs) / 1e6;
    double cpuAfter = qt::cpuSeconds(server.pid);
    Churn result;
    result.listsPerSecond = double(lists) / elapsed;
    if (cpuBefore >= 0 && cpuAfter >= 0) result.cpuPercent = (cpuAfter - cpuBefore) * 100 / elapsed;
    return result;
}

// ---- connect storm -----------------------------------------------------------------

// 150 non-blocking connects at once, each sending hello as soon as it is connected:
// milliseconds from the start to each welcome (5000 for none within 5 s).
std::vector<double> connectStorm(uint16_t port, int block) {
    const int N = 150;
    std::vector<int> fds(N, -1);
    std::vector<double> ms(N, 5000);
    std::vector<std::string> got(N);
    std::vector<bool> helloSent(N, false), done(N, false);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    const uint64_t startUs = nowUs();
    for (int i = 0; i < N; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, address(block, i).c_str(), &local.sin_addr);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            if (fd >= 0) close(fd);
            continue;
        }
        connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server);
        fds[size_t(i)] = fd;
    }
    const std::string hello = R"({"t":"hello","name":"storm"})" "\n";
    while (nowUs() - startUs < 5000000) {
        std::vector<pollfd> polls;
        std::vector<int> which;
        for (int i = 0; i < N; ++i) {
            if (fds[size_t(i)] < 0 || done[size_t(i)]) continue;
            polls.push_back({fds[size_t(i)], short(helloSent[size_t(i)] ? POLLIN : POLLOUT), 0});
            which.push_back(i);
        }
        if (polls.empty()) break;
        if (poll(polls.data(), polls.size(), 50) <= 0) continue;
        for (size_t p = 0; p < polls.size(); ++p) {
            size_t i = size_t(which[p]);
            if (!polls[p].revents) continue;
            if (!helloSent[i]) {
                helloSent[i] = send(fds[i], hello.data(), hello.size(), MSG_NOSIGNAL) == ssize_t(hello.size());
                continue;
            }
            char chunk[65536];
            ssize_t n = recv(fds[i], chunk, sizeof chunk, 0);
            if (n <= 0) {
                done[i] = true;
                continue;
            }
            got[i].append(chunk, size_t(n));
            if (got[i].find('\n') != std::string::npos) {
                done[i] = true;
                if (welcomed(got[i])) ms[i] = double(nowUs() - startUs) / 1000;
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0) {
            linger reset{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(fd);
        }
    return ms;
}

std::string stormShown(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    int late = int(std::count_if(ms.begin(), ms.end(), [](double v) { return v > 100; }));
    char text[128];
    snprintf(text, sizeof text, "%.0f / %.0f / %.0f ms, %d of %zu past 100 ms", ms[ms.size() / 2],
             ms[ms.size() * 9 / 10], ms.back(), late, ms.size());
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    double seconds = argc > 1 ? atof(argv[1]) : 3;
    if (seconds <= 0 || seconds > 60) seconds = 3;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("defences that cannot be turned on players\n");

    GuardAttack g = friendsUnderGuardAttack(seconds);
    row("guard attack: friends with the right password in", ofTotal(g.friendsIn, g.friends) + " (" +
                                                              std::to_string(g.wrong) + " wrong guesses sent)");
    row("a friend after 30 wrong from one address", g.afterThirty ? "gets in" : "refused");

    const int hold = int(seconds * 20);  // 60 s at the default
    int reconnects = 0;
    int kept = newcomersKeptUnderSquatters(hold, reconnects);
    row(("reconnecting squatters: newcomers kept " + std::to_string(hold) + " s").c_str(),
        ofTotal(kept, 20) + " (" + std::to_string(reconnects) + " squatter reconnects)");

    double rate = 0;
    int late = lateGreetersUnderSilentFlood(rate);
    char text[96];
    snprintf(text, sizeof text, "%s (flood %.0f connects/s)", ofTotal(late, 20).c_str(), rate);
    row("silent flood: hello 0.1-2.0 s late, welcomed", text);

    Griefer gr = slowMemberUnderGriefer(seconds);
    snprintf(text, sizeof text, "%s, final state %.0f ms after the flood (%ld toggles, %d states)",
             gr.dropped ? "dropped" : "kept", gr.finalSeenMs, gr.toggles, gr.states);
    row("griefer: member reading 125 KB/s", text);

    Churn steady = listsUnderChurn(seconds, false);
    Churn churn = listsUnderChurn(seconds, true);
    snprintf(text, sizeof text, "%.0f/s, server CPU %.0f %%", steady.listsPerSecond, steady.cpuPercent);
    row("lists, 88 steady connections", text);
    snprintf(text, sizeof text, "%.0f/s, server CPU %.0f %%", churn.listsPerSecond, churn.cpuPercent);
    row("lists, 88 addresses reconnecting every 40", text);

    {
        qt::Server server(benchServer({"--quiet"}));
        row("connect storm 1: p50 / p90 / max to welcome", stormShown(connectStorm(server.port, 52)));
        usleep(1000000);
        row("connect storm 2: p50 / p90 / max to welcome", stormShown(connectStorm(server.port, 53)));
    }
    return 0;
}
