#include "server/config.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

ServerConfig config;
int listenSocket = -1;
int discoverySocket = -1;
uint16_t listeningPort = 0;
volatile sig_atomic_t stopRequested = 0;

const char* const HELP_TEXT =
    "qorn_server -- signaling for the qorn co-op mod\n"
    "\n"
    "  qorn_server [--port <n>] [--logdir <path>] [--quiet]\n"
    "\n"
    "  --port <n>       TCP port to listen on (default 27700)\n"
    "  --probe-all      also check the game port of hosts on private addresses (testing)\n"
    "  --relay-rooms <n> rooms that may use this server as the carrier at once (default 10, 0 = none)\n"
    "  --relay-kbps <n>  sustained KB/s one relay room may use (default 32)\n"
    "  --lan-discovery  also answer UDP discovery broadcasts (port 27701), for LAN use\n"
    "  --max-per-address <n> connections one address may hold at once (default 24, 0 = no limit)\n"
    "                   0 also lifts the console's caps on lines about peers\n"
    "  --metrics-port <n> serve Prometheus metrics on http://127.0.0.1:<n>/metrics (default off)\n"
    "  --metrics-addr <a> listen there instead of 127.0.0.1 (exposes the figures to that network)\n"
    "  --logdir <path>  where game logs uploaded from the mod's F2 panel are stored\n"
    "                   (default: a qorn_logs folder beside this exe)\n"
    "  --logs-max-mb <n> MB the stored logs may take (default 2048, 0 = no limit)\n"
    "  --quiet          no per-event output\n"
    "  --admin-socket <path> Unix socket (mode 0660) for the operator's commands: kick, close, ban\n"
    "\n"
    "It introduces peers and nothing else: a room creator is the game's\n"
    "host, and every joiner is told that host's address and port. Set\n"
    "\"signal\": { \"addr\": \"<this machine>\", \"port\": <n> } in the\n"
    "mod's qorn.json and use the lobby panel in game.\n";

int64_t readNumber(const char* text) {
    // strtoll already saturates at the 64-bit limits and reads "abc" as 0.
    return std::strtoll(text, nullptr, 10);
}

int parseCommandLine(int argc, char** argv, ServerConfig& out, std::string& printed) {
    auto unknown = [&](const char* argument) {
        printed = std::string("unknown argument '") + argument + "'\n\n" + HELP_TEXT;
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        bool takesValue = !strcmp(arg, "--port") || !strcmp(arg, "--relay-rooms") ||
                          !strcmp(arg, "--relay-kbps") || !strcmp(arg, "--logdir");
        takesValue = takesValue || !strcmp(arg, "--admin-socket");
        takesValue = takesValue || !strcmp(arg, "--max-per-address");
        takesValue = takesValue || !strcmp(arg, "--logs-max-mb");
        takesValue = takesValue || !strcmp(arg, "--metrics-port") || !strcmp(arg, "--metrics-addr");
        if (takesValue && i + 1 >= argc) return unknown(arg);
        if (!strcmp(arg, "--port")) {
            out.listenPort = uint16_t(uint64_t(readNumber(argv[++i])));
        } else if (!strcmp(arg, "--quiet")) {
            out.quiet = true;
        } else if (!strcmp(arg, "--lan-discovery")) {
            out.lanDiscovery = true;
        } else if (!strcmp(arg, "--probe-all")) {
            out.probeAll = true;
        } else if (!strcmp(arg, "--relay-rooms")) {
            out.relayRooms = int32_t(uint32_t(uint64_t(readNumber(argv[++i]))));
        } else if (!strcmp(arg, "--relay-kbps")) {
            out.relayKbps = int32_t(uint32_t(uint64_t(readNumber(argv[++i]))));
        } else if (!strcmp(arg, "--max-per-address")) {
            out.maxPerAddress = int32_t(uint32_t(uint64_t(readNumber(argv[++i]))));
        } else if (!strcmp(arg, "--logdir")) {
            out.logFolder = argv[++i];
        } else if (!strcmp(arg, "--logs-max-mb")) {
            out.logsMaxMb = readNumber(argv[++i]);
        } else if (!strcmp(arg, "--metrics-port")) {
            out.metricsPort = uint16_t(uint64_t(readNumber(argv[++i])));
        } else if (!strcmp(arg, "--metrics-addr")) {
            const char* value = argv[++i];
            in_addr parsed{};
            if (inet_pton(AF_INET, value, &parsed) != 1) {
                printed = std::string("--metrics-addr needs an IPv4 address such as 127.0.0.1, not '") + value + "'\n";
                return 2;
            }
            out.metricsAddress = value;
        } else if (!strcmp(arg, "--admin-socket")) {
            out.adminSocket = argv[++i];
        } else if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
            printed = HELP_TEXT;
            return 0;
        } else {
            return unknown(arg);
        }
    }
    return -1;
}

std::string programFolder() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string text(path, size_t(n));
    size_t cut = text.find_last_of("/\\");
    if (cut == std::string::npos) return ".";
    return text.substr(0, cut);
}

std::string trimFolder(std::string folder) {
    while (folder.size() > 3 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    return folder;
}

bool logsEnabled() { return !config.logFolder.empty(); }
