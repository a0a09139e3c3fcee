// Many addresses against one server, everything over loopback, each client bound to a
// source address of its own (127.0.0.0/8 is all loopback):
//
//   list flood     88 addresses ask for a list of 60 rooms as fast as the server answers,
//                  while a bystander keeps one ping in flight and a relayed game sends a
//                  stamp through its pipe every 2 ms: the bystander's round trip and the
//                  game's one-way delay, p50 / p99 / max
//   slot fill      7 addresses x 23 greeted idle connections (or 160 addresses x 1 silent
//                  one) fill the server; then 20 newcomers from addresses of their own
//                  say hello: how many are welcomed
//   guessing       one room with a 4-digit PIN; guessers from 200 and 600 addresses try
//                  PINs in order, 5 per connection: how many were compared with the
//                  password (console lines "gave a wrong password") and whether the PIN
//                  was found
//   console        connect, hello and close from 1,000 addresses in turn: console lines
//                  printed per second
//   descriptors    the server under a descriptor limit of 64 with 69 connections open:
//                  its share of a core, and whether the metrics endpoint and the admin
//                  socket answer within a second
//
// Every phase ends by itself: a fixed count of clients, each wait bounded, each flood
// bounded in time.
//
//   addresses_bench [seconds per flood and guessing phase, default 3] [flood]
//   (with "flood", only the list flood: bench/run measures two builds with it)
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
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"
#include "tests/support/harness.h"
#include "tests/support/rooms.h"

namespace {

using qt::json;
using ClientPtr = std::unique_ptr<qt::Client>;

constexpr int FLOOD_ADDRESSES = 88;
constexpr int FLOOD_ROOMS = 60;  // hosted 4 to an address
constexpr int FILL_ADDRESSES = 7;
constexpr int FILL_PER_ADDRESS = 23;
constexpr int NEWCOMERS = 20;
constexpr int CONSOLE_ADDRESSES = 1000;
constexpr int DESCRIPTOR_LIMIT = 64;
constexpr int DESCRIPTOR_CONNECTIONS = 69;
constexpr int WORKERS = 8;
const std::string LIST = "{\"t\":\"list\"}\n";

uint64_t nowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

std::string address(int block, int n) { return benchAddress(block, n); }

struct Spread {
    double p50 = -1, p99 = -1, max = -1;  // milliseconds
    size_t count = 0;
};

Spread spread(std::vector<uint64_t> us) {
    Spread s;
    s.count = us.size();
    if (us.empty()) return s;
    std::sort(us.begin(), us.end());
    s.p50 = double(us[us.size() / 2]) / 1000;
    s.p99 = double(us[std::min(us.size() - 1, us.size() * 99 / 100)]) / 1000;
    s.max = double(us.back()) / 1000;
    return s;
}

std::string shown(const Spread& s) {
    if (s.count == 0) return "none within 5 s";
    char text[96];
    snprintf(text, sizeof text, "%.2f / %.2f / %.2f ms (%zu)", s.p50, s.p99, s.max, s.count);
    return text;
}

void row(const char* figure, const std::string& value) { printf("  %-52s %s\n", figure, value.c_str()); }

// ---- list flood ------------------------------------------------------------------------

std::vector<uint64_t> pings(qt::Client& client, uint64_t endUs) {
    std::vector<uint64_t> us;
    while (nowUs() < endUs) {
        uint64_t sent = nowUs();
        if (!client.send("{\"t\":\"ping\"}\n")) break;
        auto reply = client.line(5000);
        if (!reply || *reply != R"({"t":"pong"})") break;
        us.push_back(nowUs() - sent);
    }
    return us;
}

// A stamp every 2 ms from the joiner's end, read at the host's end: one-way delays.
std::vector<uint64_t> relayDelays(int from, int to, uint64_t endUs) {
    fcntl(to, F_SETFL, fcntl(to, F_GETFL) | O_NONBLOCK);
    std::vector<uint64_t> us;
    std::string received;
    uint64_t nextSend = nowUs();
    while (nowUs() < endUs) {
        uint64_t now = nowUs();
        if (now >= nextSend) {
            uint64_t stamp = now;
            char packet[16] = {};
            memcpy(packet, &stamp, sizeof stamp);
            if (send(from, packet, sizeof packet, MSG_NOSIGNAL) != ssize_t(sizeof packet)) break;
            nextSend = now + 2000;
        }
        pollfd p{to, POLLIN, 0};
        const uint64_t before = nowUs();  // read once: a second read could pass nextSend and wrap
        int wait = nextSend > before ? int((nextSend - before) / 1000) : 0;
        if (poll(&p, 1, wait) <= 0) continue;
        char chunk[4096];
        ssize_t n = recv(to, chunk, sizeof chunk, 0);
        if (n <= 0) continue;
        received.append(chunk, size_t(n));
        uint64_t at = nowUs();
        while (received.size() >= 16) {
            uint64_t stamp;
            memcpy(&stamp, received.data(), sizeof stamp);
            us.push_back(at - stamp);
            received.erase(0, 16);
        }
    }
    return us;
}

struct Lobby {
    Spread ping, relay;
    uint64_t lists = 0;
};

Lobby lobbyUnderFlood(double seconds, bool flooding) {
    qt::Server server(benchServer({"--quiet"}));
    std::vector<ClientPtr> keep;
    for (int i = 0; i < FLOOD_ROOMS; ++i) {
        ClientPtr host = greetedFrom(server.port, address(10, i / 4), "host " + std::to_string(i));
        if (!host) continue;
        host->sendLine({{"t", "create"}, {"name", "a room name long enough to fill the list " + std::to_string(i)}});
        rt::awaitType(*host, "room");
        keep.push_back(std::move(host));
    }
    std::string code;
    rt::Member relayHost = rt::createRelayRoom(server.port, "relay host", code);
    rt::Member relayJoiner = rt::joinRoom(server.port, "relay joiner", code, {&relayHost});
    rt::Pipe pipe = rt::openPipe(server.port, relayHost, relayJoiner);
    ClientPtr bystander = greetedFrom(server.port, address(11, 0), "bystander");

    std::vector<ClientPtr> flooders;
    std::vector<std::vector<int>> groups(WORKERS / 2);
    for (int i = 0; flooding && i < FLOOD_ADDRESSES; ++i) {
        ClientPtr c = greetedFrom(server.port, address(12, i), "flood");
        if (!c) continue;
        fcntl(c->fd, F_SETFL, fcntl(c->fd, F_GETFL) | O_NONBLOCK);
        groups[size_t(i) % groups.size()].push_back(c->fd);
        flooders.push_back(std::move(c));
    }
    Lobby result;
    if (!bystander || !pipe.linked) return result;
    std::atomic<uint64_t> replies{0};
    uint64_t endUs = nowUs() + uint64_t(seconds * 1e6);
    std::vector<std::thread> threads;
    for (auto& group : groups)
        if (!group.empty())
            threads.emplace_back(floodSockets, std::cref(group), std::cref(LIST), endUs + 300000, std::ref(replies));
    std::vector<uint64_t> relay;
    std::thread game([&] { relay = relayDelays(pipe.joinerEnd->fd, pipe.hostEnd->fd, endUs); });
    usleep(100000);
    result.ping = spread(pings(*bystander, endUs));
    game.join();
    for (auto& t : threads) t.join();
    result.relay = spread(relay);
    result.lists = replies;
    return result;
}

// ---- slot fill -----------------------------------------------------------------------

// Fills the server, then lets newcomers from addresses of their own say hello; they
// stay connected, so each one needs a slot of its own.
int newcomersWelcomed(bool greetedFill) {
    qt::Server server(benchServer({"--quiet"}));
    std::vector<ClientPtr> fill;
    if (greetedFill) {
        for (int a = 0; a < FILL_ADDRESSES; ++a)
            for (int k = 0; k < FILL_PER_ADDRESS; ++k)
                if (ClientPtr c = greetedFrom(server.port, address(20, a), "idle")) fill.push_back(std::move(c));
    } else {
        for (int i = 0; i < 160; ++i) {
            fill.push_back(std::make_unique<qt::Client>(server.port, address(21, i).c_str()));
            if (i % 8 == 7) usleep(20000);  // accepts run one per turn: stay inside the backlog
        }
        usleep(300000);
    }
    int welcomedCount = 0;
    std::vector<ClientPtr> newcomers;
    for (int i = 0; i < NEWCOMERS; ++i) {
        auto c = std::make_unique<qt::Client>(server.port, address(22, i).c_str());
        if (c->connected() && welcomed(c->hello("newcomer"))) ++welcomedCount;
        newcomers.push_back(std::move(c));
    }
    return welcomedCount;
}

// ---- distributed guessing -------------------------------------------------------------

constexpr int PIN = 4711;  // past the 4,000 that 200 addresses may try under the per-address rule

struct Guessing {
    long sent = 0;
    long compared = 0;
    double foundAfter = -1;  // seconds, -1 when not found
    double seconds = 0;
};

Guessing guessFrom(int addresses, double seconds) {
    qt::Server server(benchServer({}));
    ClientPtr host = greetedFrom(server.port, address(30, 0), "host");
    if (!host) return {};
    char pin[8];
    snprintf(pin, sizeof pin, "%04d", PIN);
    host->sendLine({{"t", "create"}, {"name", "pin"}, {"pw", pin}});
    std::string code = rt::awaitType(*host, "joined").value_or(json::object()).value("id", "");
    rt::awaitType(*host, "room");
    size_t comparedBefore = server.countConsole("' gave a wrong password (");

    std::atomic<int> nextGuess{0};
    std::atomic<long> sent{0};
    std::atomic<bool> found{false};
    std::atomic<uint64_t> foundAtUs{0};
    const uint64_t startUs = nowUs();
    const uint64_t endUs = startUs + uint64_t(seconds * 1e6);
    auto worker = [&](int first) {
        for (int a = first; nowUs() < endUs && !found; a = (a + WORKERS) % addresses) {
            qt::Client guesser(server.port, address(31, a).c_str());
            if (!guesser.connected()) continue;
            std::string burst = R"({"t":"hello","name":"guesser"})" "\n";
            int base = nextGuess.fetch_add(5);
            for (int g = 0; g < 5; ++g) {
                char text[8];
                snprintf(text, sizeof text, "%04d", (base + g) % 10000);
                burst += R"({"t":"join","room":")" + code + R"(","pw":")" + text + "\"}\n";
            }
            if (!guesser.send(burst)) continue;
            sent += 5;
            for (int r = 0; r < 6; ++r) {
                auto reply = guesser.line(2000);
                if (!reply) break;
                if (reply->find("\"t\":\"joined\"") != std::string::npos) {
                    if (!found.exchange(true)) foundAtUs = nowUs();
                    break;
                }
            }
            closeAbruptly(guesser);
        }
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < WORKERS; ++w) threads.emplace_back(worker, w);
    for (auto& t : threads) t.join();
    Guessing result;
    result.seconds = double(nowUs() - startUs) / 1e6;
    server.waitConsole("\x01", 300);  // the last lines
    result.sent = sent;
    result.compared = long(server.countConsole("' gave a wrong password (") - comparedBefore);
    if (found) result.foundAfter = double(foundAtUs - startUs) / 1e6;
    return result;
}

// ---- console -----------------------------------------------------------------------------

double consoleLinesPerSecond(double seconds) {
    qt::Server server(benchServer({}));
    server.waitConsole("stop with Ctrl+C");
    size_t before = server.countConsole("\n");
    const uint64_t startUs = nowUs();
    const uint64_t endUs = startUs + uint64_t(seconds * 1e6);
    auto worker = [&](int first) {
        for (int a = first; nowUs() < endUs; a = (a + WORKERS) % CONSOLE_ADDRESSES) {
            qt::Client c(server.port, address(40, a).c_str());
            if (c.connected()) c.hello("passer-by");
            closeAbruptly(c);
        }
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < WORKERS; ++w) threads.emplace_back(worker, w);
    for (auto& t : threads) t.join();
    double elapsed = double(nowUs() - startUs) / 1e6;
    server.waitConsole("\x01", 300);
    return double(server.countConsole("\n") - before) / elapsed;
}

// ---- descriptors ---------------------------------------------------------------------------

// Milliseconds until the first bytes of an answer, -1 for none within a second.
double answerMs(int fd, const std::string& request) {
    if (fd < 0) return -1;
    uint64_t start = nowUs();
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return -1;
    pollfd p{fd, POLLIN, 0};
    char byte[256];
    if (poll(&p, 1, 1000) <= 0 || recv(fd, byte, sizeof byte, 0) <= 0) return -1;
    return double(nowUs() - start) / 1000;
}

struct Descriptors {
    double cpuPercent = -1;
    double metricsMs = -1, adminMs = -1;
    int refused = 0;  // connections told "the server is full"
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
        std::vector<ClientPtr> open;
        for (int i = 0; i < DESCRIPTOR_CONNECTIONS; ++i) {
            open.push_back(std::make_unique<qt::Client>(server.port));
            if (i % 8 == 7) usleep(20000);
        }
        usleep(500000);
        double before = qt::cpuSeconds(server.pid);
        usleep(2000000);
        double after = qt::cpuSeconds(server.pid);
        if (before >= 0 && after >= 0) result.cpuPercent = (after - before) * 100 / 2;
        int scrape = -1;
        {
            qt::Client c(metricsPort);  // the endpoint listens on 127.0.0.1
            scrape = c.fd;
            c.fd = -1;
        }
        result.metricsMs = answerMs(scrape, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        if (scrape >= 0) close(scrape);
        int admin = qt::connectUnix(dir + "/admin.sock");
        result.adminMs = answerMs(admin, "{\"t\":\"players\"}\n");
        if (admin >= 0) close(admin);
        for (auto& c : open)
            if (c->line(50).value_or("").find("the server is full") != std::string::npos) ++result.refused;
    }
    qt::removeTree(dir);
    return result;
}

std::string ms(double value) {
    if (value < 0) return "no answer in 1 s";
    char text[32];
    snprintf(text, sizeof text, "%.1f ms", value);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    double seconds = argc > 1 ? atof(argv[1]) : 3;
    if (seconds <= 0 || seconds > 60) seconds = 3;
    printf("many addresses, everything over loopback, each client from a source address of its own\n");

    Lobby calm = lobbyUnderFlood(1, false);
    Lobby flood = lobbyUnderFlood(seconds, true);
    printf("list flood from %d addresses (%d rooms listed), p50 / p99 / max (samples)\n", FLOOD_ADDRESSES,
           FLOOD_ROOMS + 1);
    row("bystander ping, no flood", shown(calm.ping));
    row("bystander ping, under the flood", shown(flood.ping));
    row("relayed game one-way, no flood", shown(calm.relay));
    row("relayed game one-way, under the flood", shown(flood.relay));
    char lists[64];
    snprintf(lists, sizeof lists, "%.0f/s", double(flood.lists) / seconds);
    row("lists answered to the flood", lists);
    if (argc > 2 && strcmp(argv[2], "flood") == 0) return 0;

    printf("slot fill (newcomers from addresses of their own who are welcomed)\n");
    row("7 addresses x 23 greeted idle connections",
        std::to_string(newcomersWelcomed(true)) + " of " + std::to_string(NEWCOMERS));
    row("160 addresses x 1 silent connection",
        std::to_string(newcomersWelcomed(false)) + " of " + std::to_string(NEWCOMERS));

    printf("distributed guessing of a 4-digit PIN (the PIN is guess %d in order)\n", PIN + 1);
    for (int addresses : {200, 600}) {
        Guessing g = guessFrom(addresses, seconds);
        char text[160];
        char found[48] = "not found";
        if (g.foundAfter >= 0) snprintf(found, sizeof found, "found after %.2f s", g.foundAfter);
        snprintf(text, sizeof text, "%ld of %ld compared in %.1f s (%.0f/s), %s", g.compared, g.sent, g.seconds,
                 g.seconds > 0 ? double(g.compared) / g.seconds : 0.0, found);
        row((std::to_string(addresses) + " addresses").c_str(), text);
    }

    printf("console\n");
    char rate[32];
    snprintf(rate, sizeof rate, "%.0f lines/s", consoleLinesPerSecond(seconds));
    row("connect, hello, close from 1,000 addresses", rate);

    printf("descriptor limit %d, %d connections\n", DESCRIPTOR_LIMIT, DESCRIPTOR_CONNECTIONS);
    Descriptors d = underDescriptorLimit();
    char cpu[32];
    snprintf(cpu, sizeof cpu, "%.1f %%", d.cpuPercent);
    row("server CPU (share of a core)", cpu);
    row("metrics endpoint answers", ms(d.metricsMs));
    row("admin socket answers", ms(d.adminMs));
    row("connections told \"the server is full\"", std::to_string(d.refused));
    return 0;
}
