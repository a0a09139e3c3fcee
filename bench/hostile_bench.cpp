// A hostile player against the real server, everything over loopback: one address
// holds as many silent connections as it can while other players try to get in; a
// password guesser reconnects as fast as it can; a peer floods bad lines and the
// console's growth is measured. The connection figures are also taken with the cap
// turned off, as a server behind a proxy runs.
//
//   hostile_bench [guessing seconds, default 3]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace {

constexpr int SILENT = 160;
constexpr int OTHERS = 100;
constexpr int FLOOD_LINES = 20000;

std::string loopback(int n) { return "127.0.0." + std::to_string(n); }

// Opens 160 connections from 127.0.0.1 that never send a byte, then lets 100
// players from 127.0.0.2 ... 127.0.0.101 try to say hello. Returns how many got in.
int othersAdmitted(const std::vector<std::string>& args, int& silentHeld) {
    qt::Server server(args);
    std::vector<std::unique_ptr<qt::Client>> silent;
    for (int i = 0; i < SILENT; ++i) {
        silent.push_back(std::make_unique<qt::Client>(server.port));
        // Accepts run one per loop turn; stay inside the listen backlog.
        if (i % 8 == 7) usleep(20000);
    }
    usleep(300000);
    silentHeld = int(server.countConsole("connection from 127.0.0.1 "));
    int admitted = 0;
    std::vector<std::unique_ptr<qt::Client>> others;
    for (int i = 0; i < OTHERS; ++i) {
        others.push_back(std::make_unique<qt::Client>(server.port, loopback(2 + i).c_str()));
        if (others.back()->connected() && others.back()->hello("player").find("\"t\":\"welcome\"") != std::string::npos)
            ++admitted;
    }
    return admitted;
}

struct Guessing {
    long tried = 0;     // wrong passwords sent
    long compared = 0;  // of them, compared with the room's password
    size_t consoleLines = 0;  // printed while guessing
    double seconds = 0;
};

// One address reconnects and sends six wrong passwords per connection, the sixth of
// which drops it, for the given time.
Guessing guess(double seconds) {
    qt::Server server;
    qt::Client host(server.port, "127.0.0.2");
    host.hello("host");
    host.sendLine({{"t", "create"}, {"name", "pin"}, {"pw", "4711"}});
    std::string code = qt::json::parse(host.line().value_or("{}"), nullptr, false).value("id", "");
    std::string burst = R"({"t":"hello","name":"guesser"})" "\n";
    for (int g = 0; g < 6; ++g) burst += R"({"t":"join","room":")" + code + R"(","pw":"0000"})" "\n";
    Guessing result;
    size_t linesBefore = server.countConsole("\n");
    uint64_t start = qt::nowMs();
    uint64_t end = start + uint64_t(seconds * 1000);
    while (qt::nowMs() < end) {
        qt::Client guesser(server.port, "127.0.0.3");
        if (!guesser.connected() || !guesser.send(burst)) break;
        // The welcome and six answers; once the room blocks, its refusals do not drop
        // the connection, so the guesser moves on by itself.
        for (int reply = 0; reply < 7 && guesser.line(3000); ++reply) {
        }
        result.tried += 6;
    }
    result.seconds = double(qt::nowMs() - start) / 1000;
    server.waitConsole("\x01", 200);  // the last lines
    result.compared = long(server.countConsole("' gave a wrong password ("));
    result.consoleLines = server.countConsole("\n") - linesBefore;
    return result;
}

// Console bytes printed for 20,000 bad lines from one connection.
size_t floodConsoleBytes(size_t& sent) {
    qt::Server server;
    qt::Client flooder(server.port);
    flooder.hello("flood");
    server.waitConsole("said hello");
    size_t before = server.console().size();
    std::string flood;
    for (int i = 0; i < FLOOD_LINES; ++i) flood += "this is not json at all\n";
    sent = flood.size();
    std::thread writer([&] { flooder.send(flood + R"({"t":"ping"})" "\n"); });
    for (int i = 0; i <= FLOOD_LINES; ++i)
        if (!flooder.line(5000)) break;
    writer.join();
    server.waitConsole("\x01", 200);
    return server.console().size() - before;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 3;
    if (seconds <= 0) seconds = 3;
    printf("hostile player from one address, everything over loopback\n");

    int heldCapped = 0, heldOpen = 0;
    int inCapped = othersAdmitted({}, heldCapped);
    int inOpen = othersAdmitted({"--max-per-address", "0"}, heldOpen);
    printf("%-48s | %-26s | %-26s\n", "figure", "default limits", "--max-per-address 0");
    printf("%-48s | %-26s | %-26s\n", "160 silent connections: slots they hold",
           (std::to_string(heldCapped) + " of 160").c_str(), (std::to_string(heldOpen) + " of 160").c_str());
    printf("%-48s | %-26s | %-26s\n", "  other players (100 addresses) who get in",
           (std::to_string(inCapped) + " of " + std::to_string(OTHERS)).c_str(),
           (std::to_string(inOpen) + " of " + std::to_string(OTHERS)).c_str());

    Guessing g = guess(seconds);
    char tried[64], compared[64];
    snprintf(tried, sizeof tried, "%.0f/s", double(g.tried) / g.seconds);
    snprintf(compared, sizeof compared, "%ld in %.1f s (%.1f/s)", g.compared, g.seconds,
             double(g.compared) / g.seconds);
    printf("%-48s | %-26s | (not an option)\n", "password guesses sent, reconnecting", tried);
    printf("%-48s | %-26s | (not an option)\n", "  of them compared with the password", compared);
    char lines[64];
    snprintf(lines, sizeof lines, "%.0f/s", double(g.consoleLines) / g.seconds);
    printf("%-48s | %-26s | (not an option)\n", "  console lines while guessing", lines);

    size_t sent = 0;
    size_t console = floodConsoleBytes(sent);
    char flood[64];
    snprintf(flood, sizeof flood, "%zu bytes for %.2f MB", console, double(sent) / 1e6);
    printf("%-48s | %-26s | (not an option)\n", "console for 20,000 bad lines on one connection", flood);
    return 0;
}
