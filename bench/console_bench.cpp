// The console under many addresses, against the real server with its default limits:
// reconnect loops from 1,000 loopback source addresses (127.0.1.1 and on), then a
// password-guessing run spread over the same addresses. Prints the console's lines
// and bytes a second while each runs: over the first 10 s, which hold the console's
// burst, and from then on.
//
//   console_bench [seconds of each run, default 20; the first 10 are the burst's]
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_server.h"
#include "tests/support/harness.h"

namespace {

constexpr int ADDRESSES = 1000;

std::string sourceAddress(int i) {
    return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

constexpr uint64_t BURST_MS = 10000;

struct Part {
    long loops = 0;    // connections made
    size_t lines = 0;  // console lines printed meanwhile
    size_t bytes = 0;  // and their bytes
    double seconds = 0;
};

struct Mark {
    long loops;
    size_t lines;
    size_t bytes;
    uint64_t ms;
};

Mark markOf(qt::Server& server, long loops) {
    return Mark{loops, server.countConsole("\n"), server.console().size(), qt::nowMs()};
}

Part between(const Mark& from, const Mark& to) {
    return Part{to.loops - from.loops, to.lines - from.lines, to.bytes - from.bytes, double(to.ms - from.ms) / 1000};
}

// Connects from each address in turn and does `visit` on the connection, for the
// time; the figures of the first 10 s and of the rest.
template <typename Visit>
void measure(const char* what, qt::Server& server, double seconds, Visit visit) {
    long loops = 0;
    Mark start = markOf(server, 0);
    Mark burst = start;
    bool burstMarked = false;
    uint64_t end = start.ms + uint64_t(seconds * 1000);
    while (qt::nowMs() < end) {
        if (!burstMarked && qt::nowMs() >= start.ms + BURST_MS) {
            burst = markOf(server, loops);
            burstMarked = true;
        }
        qt::Client client(server.port, sourceAddress(int(loops % ADDRESSES)).c_str());
        if (!client.connected()) break;
        // Closed with a reset: thousands of connections a second would otherwise fill
        // the machine's loopback ports with TIME_WAIT.
        linger abort{1, 0};
        setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        visit(client);
        ++loops;
    }
    server.waitConsole("\x01", 200);  // the last lines
    Mark last = markOf(server, loops);
    last.ms -= 200;
    const Part parts[2] = {between(start, burstMarked ? burst : last), between(burst, last)};
    for (int p = 0; p < (burstMarked ? 2 : 1); ++p) {
        const Part& part = parts[p];
        char figure[96];
        snprintf(figure, sizeof figure, "%.0f lines/s (%.1f KB/s), %.0f connections/s",
                 double(part.lines) / part.seconds, double(part.bytes) / 1024 / part.seconds,
                 double(part.loops) / part.seconds);
        printf("%-48s | %-12s | %s\n", what, p == 0 ? "first 10 s" : "from then on", figure);
    }
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 20;
    if (seconds <= 0) seconds = 20;
    printf("the console under %d addresses, everything over loopback, default limits\n", ADDRESSES);

    {
        qt::Server server(benchServer({}));
        // Four lines each: connected, hello, an error, gone.
        measure("reconnect loops", server, seconds, [](qt::Client& client) {
            client.hello("loop");
            client.send("not json\n");
            client.line();
        });
    }
    {
        qt::Server server(benchServer({}));
        qt::Client host(server.port, "127.0.0.2");
        host.hello("host");
        host.sendLine({{"t", "create"}, {"name", "pin"}, {"pw", "4711"}});
        const qt::json joined = qt::json::parse(host.line().value_or("{}"), nullptr, false);
        const qt::json guess = {{"t", "join"}, {"room", joined.value("id", "")}, {"pw", "0000"}};
        std::string burst = qt::json{{"t", "hello"}, {"name", "guesser"}}.dump() + "\n";
        for (int g = 0; g < 6; ++g) burst += guess.dump() + "\n";
        // Six wrong passwords a connection, the sixth of which drops it.
        measure("password guessing from every address", server, seconds, [&burst](qt::Client& client) {
            client.send(burst);
            client.closedWithin(3000);
        });
    }
    return 0;
}
