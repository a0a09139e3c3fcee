#include "tools/client_core.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qc {

const char* const CLIENT_HELP =
    "qorn_client -- check a qorn signaling server\n"
    "\n"
    "  qorn_client [--server HOST[:PORT]] [--json] [--timeout SECONDS] COMMAND\n"
    "\n"
    "commands:\n"
    "  status                  protocol version, relay figures, log uploads, one ping\n"
    "  rooms                   the room list: code, name, players/cap, host, password, locked\n"
    "  ping [-c N]             N round trips (default 4, at most 1000): min/median/max\n"
    "  discover [--to ADDRESS] send the LAN discovery datagram to UDP port 27701 of\n"
    "                          ADDRESS (default: every local network's broadcast address)\n"
    "                          and list the servers that answer, with their rooms\n"
    "\n"
    "options:\n"
    "  --server HOST[:PORT]    the server to ask (default 127.0.0.1:27700)\n"
    "  --json                  print the server's own JSON instead of tables\n"
    "  --timeout SECONDS       wait this long for each answer (default 3; discover 2)\n"
    "  -h, --help              this text\n"
    "\n"
    "exit status: 0 ok, 1 cannot connect, 2 bad command line, 3 refused by the server\n"
    "(such as \"the server is full\"), 4 no answer in time, 5 unexpected answer\n";

namespace {

bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only, so "+5", " 5" and "5x" are refused rather than half read.
bool parseCount(std::string_view text, int low, int high, int& out) {
    if (!allDigits(text) || text.size() > 9) return false;
    int value = std::atoi(std::string(text).c_str());
    if (value < low || value > high) return false;
    out = value;
    return true;
}

int usage(std::string& message, const std::string& what) {
    message = "qorn_client: " + what + " (see qorn_client --help)";
    return EXIT_USAGE;
}

Command commandNamed(std::string_view name) {
    if (name == "status") return COMMAND_STATUS;
    if (name == "rooms") return COMMAND_ROOMS;
    if (name == "ping") return COMMAND_PING;
    if (name == "discover") return COMMAND_DISCOVER;
    return COMMAND_NONE;
}

// Display width in columns, counting one per UTF-8 sequence; wide characters are
// rare in player names and a slightly ragged column is harmless.
size_t columns(std::string_view text) {
    size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

void appendPadded(std::string& out, const std::string& cell, size_t width) {
    out += cell;
    out.append(width > columns(cell) ? width - columns(cell) : 0, ' ');
}

}  // namespace

int parseClientArgs(int argc, const char* const* argv, ClientOptions& out, std::string& message) {
    // Options may stand before or after the command, as people type them both ways.
    bool countGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "-h" || arg == "--help") {
            out.command = COMMAND_HELP;
            message = CLIENT_HELP;
            return EXIT_OK;
        } else if (arg == "--json") {
            out.json = true;
        } else if (arg == "--server") {
            if (!hasValue) return usage(message, "--server needs HOST[:PORT]");
            if (!parseEndpoint(argv[++i], DEFAULT_SERVER_PORT, out.server))
                return usage(message, std::string("not a server address: '") + argv[i] + "'");
        } else if (arg == "--timeout") {
            if (!hasValue) return usage(message, "--timeout needs a number of seconds");
            if (!parseSeconds(argv[++i], out.timeoutMs))
                return usage(message, std::string("not a time-out in seconds: '") + argv[i] + "'");
        } else if (arg == "-c" || arg == "--count") {
            if (!hasValue) return usage(message, "-c needs a count");
            if (!parseCount(argv[++i], 1, MAX_PING_COUNT, out.pingCount))
                return usage(message, std::string("not a count from 1 to 1000: '") + argv[i] + "'");
            countGiven = true;
        } else if (arg == "--to") {
            if (!hasValue) return usage(message, "--to needs an ADDRESS");
            out.discoverTo = argv[++i];
            Endpoint check;
            if (!parseEndpoint(out.discoverTo, DISCOVERY_PORT, check))
                return usage(message, std::string("not an address: '") + argv[i] + "'");
        } else if (out.command == COMMAND_NONE && commandNamed(arg) != COMMAND_NONE) {
            out.command = commandNamed(arg);
        } else {
            return usage(message, "unknown argument '" + std::string(arg) + "'");
        }
    }
    if (out.command == COMMAND_NONE) return usage(message, "which command? status, rooms, ping or discover");
    if (countGiven && out.command != COMMAND_PING) return usage(message, "-c belongs to ping");
    if (!out.discoverTo.empty() && out.command != COMMAND_DISCOVER)
        return usage(message, "--to belongs to discover");
    if (out.timeoutMs < 0)
        out.timeoutMs = out.command == COMMAND_DISCOVER ? DEFAULT_DISCOVERY_TIMEOUT_MS : DEFAULT_TIMEOUT_MS;
    return -1;
}

bool parseEndpoint(std::string_view text, uint16_t defaultPort, Endpoint& out) {
    std::string_view host = text;
    int port = defaultPort;
    size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        host = text.substr(0, colon);
        if (!parseCount(text.substr(colon + 1), 1, 65535, port)) return false;
    }
    // One colon at most: IPv6 literals are no use against an IPv4-only server.
    if (host.empty() || host.find(':') != std::string_view::npos) return false;
    if (std::any_of(host.begin(), host.end(), [](char c) { return c <= ' ' || c == 0x7f; })) return false;
    out.host = std::string(host);
    out.port = uint16_t(port);
    return true;
}

std::string endpointText(const Endpoint& endpoint) {
    return endpoint.host + ":" + std::to_string(endpoint.port);
}

bool parseSeconds(std::string_view text, int& outMs) {
    std::string copy(text);
    if (copy.empty() || (!(copy[0] >= '0' && copy[0] <= '9') && copy[0] != '.')) return false;
    char* end = nullptr;
    double seconds = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || !std::isfinite(seconds)) return false;
    double ms = std::round(seconds * 1000.0);
    if (ms < 1 || ms > MAX_TIMEOUT_MS) return false;
    outMs = int(ms);
    return true;
}

std::string secondsText(int ms) {
    char text[32];
    if (ms % 1000 == 0)
        snprintf(text, sizeof text, "%d s", ms / 1000);
    else
        snprintf(text, sizeof text, "%g s", ms / 1000.0);
    return text;
}

RoundTrips summarize(std::vector<double> ms) {
    RoundTrips result;
    if (ms.empty()) return result;
    std::sort(ms.begin(), ms.end());
    size_t n = ms.size();
    result.minMs = ms.front();
    result.maxMs = ms.back();
    result.medianMs = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
    return result;
}

std::string millisecondsText(double ms) {
    char text[32];
    snprintf(text, sizeof text, ms < 10 ? "%.3f ms" : "%.1f ms", ms);
    return text;
}

std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
    return out;
}

std::string textOf(const json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t numberOf(const json& object, const char* key, int64_t fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (it->is_number_integer()) return it->get<int64_t>();
    return fallback;
}

bool flagOf(const json& object, const char* key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string formatRoomTable(const json& rooms) {
    if (!rooms.is_array() || rooms.empty()) return "no rooms\n";
    static const char* const HEADINGS[] = {"CODE", "NAME", "PLAYERS", "HOST", "PASSWORD", "LOCKED"};
    constexpr size_t COLUMNS = 6;
    std::vector<std::vector<std::string>> rows;
    rows.push_back(std::vector<std::string>(std::begin(HEADINGS), std::end(HEADINGS)));
    for (const json& room : rooms) {
        rows.push_back({printable(textOf(room, "id")), printable(textOf(room, "name")),
                        std::to_string(numberOf(room, "players")) + "/" + std::to_string(numberOf(room, "cap")),
                        printable(textOf(room, "host")), flagOf(room, "pw") ? "yes" : "no",
                        flagOf(room, "locked") ? "yes" : "no"});
    }
    size_t widths[COLUMNS] = {};
    for (const auto& row : rows)
        for (size_t c = 0; c < COLUMNS; ++c) widths[c] = std::max(widths[c], columns(row[c]));
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < COLUMNS; ++c) {
            if (c + 1 < COLUMNS) {
                appendPadded(line, row[c], widths[c] + 2);
            } else {
                line += row[c];
            }
        }
        out += line + "\n";
    }
    return out;
}

std::string relayText(const json& relay) {
    return std::to_string(numberOf(relay, "used")) + " of " + std::to_string(numberOf(relay, "max")) +
           " relay rooms in use";
}

std::string formatStatus(const std::string& server, const json& welcome, double pingMs) {
    const json empty = json::object();
    auto relay = welcome.is_object() && welcome.contains("relay") ? welcome["relay"] : empty;
    auto rooms = welcome.is_object() && welcome.contains("rooms") ? welcome["rooms"] : json::array();
    std::string out;
    out += "server    " + printable(server) + "\n";
    out += "protocol  " + std::to_string(numberOf(welcome, "proto", -1)) + "\n";
    out += "relay     " + relayText(relay) + "\n";
    out += std::string("logs      ") + (flagOf(welcome, "logs") ? "uploads are stored" : "uploads are off") + "\n";
    out += "rooms     " + std::to_string(rooms.is_array() ? rooms.size() : 0) + "\n";
    out += "ping      " + millisecondsText(pingMs) + "\n";
    return out;
}

}  // namespace qc
