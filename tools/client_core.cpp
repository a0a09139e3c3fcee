/*
 * Turns a command line into options and admin requests, and the server's JSON replies into text
 * for people. parseClientArgs fills the options and gathers the admin words, buildAdminRequest
 * makes such words into one JSON request, and formatStatus, formatRoomTable and formatAdminReply
 * render what comes back. Nothing here opens a socket or prints: results leave through return
 * values and reference parameters. Reply fields are read mainly through textOf, numberOf and
 * flagOf, which put a default in place of a field that is absent or of the wrong type, so an odd
 * reply still gives readable output.
 */
#include "tools/client_core.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace qc {

// Limits, ports, default times and exit statuses are written out here as plain text. They do not
// follow the constants used by the code, so a change to one of those has to be made here as well.
const char* const CLIENT_HELP =
    "qorn_client -- check a qorn signaling server\n"
    "\n"
    "  qorn_client [--server HOST[:PORT]] [--json] [--timeout SECONDS] COMMAND\n"
    "  qorn_client admin [--socket PATH] [--json] [--timeout SECONDS] ADMIN-COMMAND\n"
    "\n"
    "commands:\n"
    "  status                  protocol version, relay figures, log uploads, one ping\n"
    "  rooms                   the room list: code, name, players/cap, host, password, locked\n"
    "  ping [-c N]             N round trips (default 4, at most 1000): min/median/max\n"
    "  discover [--to ADDRESS] send the LAN discovery datagram to UDP port 27701 of\n"
    "                          ADDRESS (default: every local network's broadcast address)\n"
    "                          and list the servers that answer, with their rooms\n"
    "\n"
    "admin commands, over the server's admin socket (--admin-socket; members of the\n"
    "service's group may use it):\n"
    "  players                 greeted connections: slot, name, address, room, connected for\n"
    "  rooms                   every room with its members and their addresses\n"
    "  kick SLOT|NAME [REASON] disconnect a player; a number is a slot\n"
    "  close CODE [REASON]     end a room; its members are told it was closed\n"
    "  ban ADDRESS[/BITS] DURATION [REASON]\n"
    "                          refuse an address or range and close its connections;\n"
    "                          DURATION is 90s, 30m, 1h, 7d, 2w ... or forever\n"
    "  unban ADDRESS[/BITS]    lift a ban\n"
    "  bans                    the bans in force\n"
    "  info                    version, uptime, players, rooms, relay rooms, the log store,\n"
    "                          bans and whether the server drains\n"
    "  drain [SECONDS]         refuse new players and rooms, then stop once no room uses\n"
    "                          the relay and no upload runs, or after SECONDS (default 600)\n"
    "  upgrade [PATH]          hand every connection, room, relayed game and upload over\n"
    "                          to the program file PATH (default: the one the server was\n"
    "                          started from, which a package upgrade replaces)\n"
    "\n"
    "options:\n"
    "  --server HOST[:PORT]    the server to ask (default 127.0.0.1:27700)\n"
    "  --json                  print the server's own JSON instead of tables\n"
    "  --timeout SECONDS       wait this long for each answer (default 3; discover 2)\n"
    "  --socket PATH           the admin socket (default /run/qorn_server/admin.sock)\n"
    "  -h, --help              this text\n"
    "  --version               print the version and exit\n"
    "\n"
    "exit status: 0 ok, 1 cannot connect, 2 bad command line, 3 refused by the server\n"
    "(such as \"the server is full\"), 4 no answer in time, 5 unexpected answer,\n"
    "6 the server drains (it is up, takes no newcomers and stops once its games end),\n"
    "7 a ban or unban is in force but the server could not save its ban file,\n"
    "8 the upgrade failed (the server serves on as before; its console says why)\n";

#ifndef QORN_VERSION
// A build that sets this must give a quoted string, since it is joined to the texts beside it at
// compile time.
#define QORN_VERSION "unknown"
#endif
const char* const CLIENT_VERSION_TEXT = "qorn_client " QORN_VERSION "\n";

namespace {

// An empty text is not a number, so callers need no check of their own before converting.
bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only, so "+5", " 5" and "5x" are refused rather than half read.
bool parseCount(std::string_view text, int low, int high, int& out) {
    // Nine digits are at most 999999999, which fits an int, so atoi cannot overflow. Leading zeros
    // pass, so 007 is 7. The result is written only on success, and a refused text leaves the
    // caller's value alone.
    if (!allDigits(text) || text.size() > 9) return false;
    int value = std::atoi(std::string(text).c_str());
    if (value < low || value > high) return false;
    out = value;
    return true;
}

// Returns the exit status, so that a caller can set the message and leave in one statement.
int usage(std::string& message, const std::string& what) {
    message = "qorn_client: " + what + " (see qorn_client --help)";
    return EXIT_USAGE;
}

// Names are matched exactly, capitals included. COMMAND_NONE doubles as the answer for a word that
// is no command.
Command commandNamed(std::string_view name) {
    if (name == "status") return COMMAND_STATUS;
    if (name == "rooms") return COMMAND_ROOMS;
    if (name == "ping") return COMMAND_PING;
    if (name == "discover") return COMMAND_DISCOVER;
    if (name == "admin") return COMMAND_ADMIN;
    return COMMAND_NONE;
}

// Display width in columns, counting one per UTF-8 sequence; wide characters are
// rare in player names and a slightly ragged column is harmless.
size_t columns(std::string_view text) {
    size_t count = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 sequence and are not counted: "Иван" is 8 bytes
    // but 4 columns.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

void appendPadded(std::string& out, const std::string& cell, size_t width) {
    out += cell;
    // The widths are compared before they are subtracted, because the difference is unsigned and
    // would wrap to a huge count for a cell wider than its column.
    out.append(width > columns(cell) ? width - columns(cell) : 0, ' ');
}

using Rows = std::vector<std::vector<std::string>>;

// Columns two spaces apart, each as wide as its widest cell; the last is not padded,
// so no line ends in spaces.
std::string tableText(const Rows& rows) {
    // The widths need a full pass over all rows before the first line can be written. The header
    // row takes part like any other, so a column is never narrower than its title.
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], columns(row[c]));
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            if (c + 1 < row.size()) {
                // With a widest cell of 4 columns, each cell here fills 6, the gap included.
                appendPadded(line, row[c], widths[c] + 2);
            } else {
                // An empty last cell, such as a ban without a reason, would leave the padding of
                // the cell before it at the end of the line, which is why the line is trimmed
                // afterwards.
                line += row[c];
            }
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

}  // namespace

// Returns -1 when a command is to be run. Any other value is the exit status to end with, and
// message then holds the text to show: the help, the version or what is wrong.
int parseClientArgs(int argc, const char* const* argv, ClientOptions& out, std::string& message) {
    // Options may stand before or after the command, as people type them both ways.
    bool countGiven = false, serverGiven = false, socketGiven = false, wordsOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        bool hasValue = i + 1 < argc;
        // After "admin" every other word belongs to the admin command; after "--"
        // even words that look like options do (a reason such as "--spam").
        if (out.command == COMMAND_ADMIN && (wordsOnly || arg.empty() || arg[0] != '-')) {
            // Options still work between admin words: "admin kick 3 --json" gives the words kick
            // and 3 and sets json. After "--" nothing is an option any more, not even a second
            // "--". The test for an empty word comes before the look at its first character.
            out.adminArgs.push_back(std::string(arg));
            continue;
        }
        if (out.command == COMMAND_ADMIN && arg == "--") {
            wordsOnly = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            // Help wins over whatever follows it, as the rest of the line is not read; a mistake
            // in front of it has already been reported.
            out.command = COMMAND_HELP;
            message = CLIENT_HELP;
            return EXIT_OK;
        } else if (arg == "--version") {
            out.command = COMMAND_HELP;
            message = CLIENT_VERSION_TEXT;
            return EXIT_OK;
        } else if (arg == "--json") {
            out.json = true;
        } else if (arg == "--server") {
            if (!hasValue) return usage(message, "--server needs HOST[:PORT]");
            // The index moves on to the value here, so the message below quotes the value and not
            // the option.
            if (!parseEndpoint(argv[++i], DEFAULT_SERVER_PORT, out.server))
                return usage(message, std::string("not a server address: '") + argv[i] + "'");
            serverGiven = true;
        } else if (arg == "--socket") {
            // The next argument may be looked at only because hasValue was tested first. An empty
            // path is refused here, not later when connecting.
            if (!hasValue || argv[i + 1][0] == '\0') return usage(message, "--socket needs a PATH");
            out.adminSocket = argv[++i];
            socketGiven = true;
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
            // Parsed only to refuse a bad address early; the text itself is what is kept. As an
            // empty host is refused too, a discoverTo that is not empty means that --to was given,
            // and the check after the loop relies on this.
            Endpoint check;
            if (!parseEndpoint(out.discoverTo, DISCOVERY_PORT, check))
                return usage(message, std::string("not an address: '") + argv[i] + "'");
        } else if (out.command == COMMAND_NONE && commandNamed(arg) != COMMAND_NONE) {
            // Only the first command word is taken. In "status rooms" the second word falls
            // through to the unknown argument message.
            out.command = commandNamed(arg);
        } else {
            return usage(message, "unknown argument '" + std::string(arg) + "'");
        }
    }
    // Whether an option fits the command can be judged only now, because "-c 5 ping" names the
    // option before the command.
    if (out.command == COMMAND_NONE) return usage(message, "which command? status, rooms, ping, discover or admin");
    if (out.command == COMMAND_ADMIN && serverGiven) return usage(message, "admin speaks to --socket, not --server");
    if (out.command != COMMAND_ADMIN && socketGiven) return usage(message, "--socket belongs to admin");
    if (out.command == COMMAND_ADMIN && out.adminArgs.empty())
        return usage(message, "which admin command? players, rooms, kick, close, ban, unban, bans, info, drain or upgrade");
    if (countGiven && out.command != COMMAND_PING) return usage(message, "-c belongs to ping");
    if (!out.discoverTo.empty() && out.command != COMMAND_DISCOVER)
        return usage(message, "--to belongs to discover");
    // A negative time-out means that none was given, since parseSeconds yields at least 1. The
    // default waits until here because it depends on the command.
    if (out.timeoutMs < 0)
        out.timeoutMs = out.command == COMMAND_DISCOVER ? DEFAULT_DISCOVERY_TIMEOUT_MS : DEFAULT_TIMEOUT_MS;
    return -1;
}

// Splits at the last colon: "localhost:2000" gives port 2000, and "localhost" gets the default
// port. "localhost:" is refused because a port must have digits, and port 0 is refused as well.
// The output is written only at the end, so a refused text changes nothing.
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
    // Spaces and control characters cannot be part of a host name and would garble the messages
    // that quote it.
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
    // strtod would also take leading spaces, a sign, "inf" and "nan"; asking for a digit or a
    // point first keeps all of these out.
    if (copy.empty() || (!(copy[0] >= '0' && copy[0] <= '9') && copy[0] != '.')) return false;
    char* end = nullptr;
    double seconds = std::strtod(copy.c_str(), &end);
    // Everything must have been read, so "5s" is refused. A number too large for a double, such as
    // 1e999, comes back as infinity and is refused here too.
    if (end != copy.c_str() + copy.size() || !std::isfinite(seconds)) return false;
    double ms = std::round(seconds * 1000.0);
    // The range is tested while the value is still a double, so the conversion to int cannot
    // overflow. ".5" gives 500, while 0.0004 rounds to 0 and is refused.
    if (ms < 1 || ms > MAX_TIMEOUT_MS) return false;
    outMs = int(ms);
    return true;
}

// Whole seconds are shown without a fraction: 3000 gives "3 s" and 2500 gives "2.5 s".
std::string secondsText(int ms) {
    char text[32];
    if (ms % 1000 == 0)
        snprintf(text, sizeof text, "%d s", ms / 1000);
    else
        snprintf(text, sizeof text, "%g s", ms / 1000.0);
    return text;
}

// The samples are taken by value because the median needs them sorted, and the caller's order
// stays as it was. Without samples the result keeps its default values.
RoundTrips summarize(std::vector<double> ms) {
    RoundTrips result;
    if (ms.empty()) return result;
    std::sort(ms.begin(), ms.end());
    size_t n = ms.size();
    result.minMs = ms.front();
    result.maxMs = ms.back();
    // An even count has two middle values and takes their mean: 1, 2, 4 and 9 give (2 + 4) / 2 =
    // 3.
    result.medianMs = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
    return result;
}

// Short times keep three decimals, as on a local network the differences lie there: 0.2143 gives
// "0.214 ms" and 12.34 gives "12.3 ms".
std::string millisecondsText(double ms) {
    char text[32];
    snprintf(text, sizeof text, ms < 10 ? "%.3f ms" : "%.1f ms", ms);
    return text;
}

// Names and reasons come from other people, and a newline or an escape character in one would
// break up a table or steer the terminal. Each control byte becomes one question mark. Bytes from
// 0x80 up are kept, so names in UTF-8 survive.
std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
    return out;
}

// A missing key, a value of another type and a reply that is no object all read as empty text, and
// the caller cannot tell them apart.
std::string textOf(const json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only integers count: 2.5 and "3" give the fallback. Callers pass -1 where a missing value must
// not look like a real 0, as for a slot.
int64_t numberOf(const json& object, const char* key, int64_t fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (it->is_number_integer()) return it->get<int64_t>();
    return fallback;
}

// Only a JSON true counts; 1 and "true" read as false.
bool flagOf(const json& object, const char* key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string formatRoomTable(const json& rooms) {
    if (!rooms.is_array() || rooms.empty()) return "no rooms\n";
    Rows rows = {{"CODE", "NAME", "PLAYERS", "HOST", "PASSWORD", "LOCKED"}};
    for (const json& room : rooms) {
        // Texts are cleaned before they reach tableText, so that the widths are measured on what
        // is really shown.
        rows.push_back({printable(textOf(room, "id")), printable(textOf(room, "name")),
                        std::to_string(numberOf(room, "players")) + "/" + std::to_string(numberOf(room, "cap")),
                        printable(textOf(room, "host")), flagOf(room, "pw") ? "yes" : "no",
                        flagOf(room, "locked") ? "yes" : "no"});
    }
    return tableText(rows);
}

std::string relayText(const json& relay) {
    return std::to_string(numberOf(relay, "used")) + " of " + std::to_string(numberOf(relay, "max")) +
           " relay rooms in use";
}

std::string formatStatus(const std::string& server, const json& welcome, double pingMs, const json& health) {
    const json empty = json::object();
    // The key is tested before it is used, because [] on a constant JSON object must not be given
    // a key that is absent. An empty object stands in and lets the readers fall back to their
    // defaults.
    auto relay = welcome.is_object() && welcome.contains("relay") ? welcome["relay"] : empty;
    auto rooms = welcome.is_object() && welcome.contains("rooms") ? welcome["rooms"] : json::array();
    std::string out;
    out += "server    " + printable(server) + "\n";
    out += "protocol  " + std::to_string(numberOf(welcome, "proto", -1)) + "\n";
    out += "relay     " + relayText(relay) + "\n";
    std::string logs = flagOf(welcome, "logs") ? "uploads are stored" : "uploads are off";
    // The health reply matters only while uploads are on. One without a store state leaves the
    // plain text in place.
    if (flagOf(welcome, "logs") && textOf(health, "store") == "unwritable") logs = STORE_UNWRITABLE_TEXT;
    out += "logs      " + logs + "\n";
    out += "rooms     " + std::to_string(rooms.is_array() ? rooms.size() : 0) + "\n";
    out += "ping      " + millisecondsText(pingMs) + "\n";
    return out;
}

std::string formatDrainingStatus(const std::string& server) {
    return "server    " + printable(server) + "\n" +
           "state     draining: new players are refused; it stops once its relayed games and uploads end\n";
}

// ---- admin -------------------------------------------------------------------

namespace {

// The words from `from` on, joined by spaces: a reason may be typed unquoted.
std::string wordsFrom(const std::vector<std::string>& words, size_t from) {
    std::string text;
    for (size_t i = from; i < words.size(); ++i) text += (text.empty() ? "" : " ") + words[i];
    return text;
}

// An empty reason is left out of the request altogether, so the server sees no reason instead of a
// blank one.
void addReason(json& request, const std::vector<std::string>& words, size_t from) {
    std::string reason = wordsFrom(words, from);
    if (!reason.empty()) request["reason"] = reason;
}

// Returns a reference into the object, or to an empty array that lives as long as the program. The
// object must therefore outlive the use, and a temporary one must not be passed. The empty array
// lets callers loop without a check.
const json& memberOf(const json& object, const char* key) {
    static const json empty = json::array();
    if (!object.is_object()) return empty;
    auto it = object.find(key);
    return it != object.end() && it->is_array() ? *it : empty;
}

std::string endText(const json& ban, int64_t now) {
    // A ban without an end, or with one that is no integer, counts as lasting forever.
    if (!ban.is_object() || !ban.contains("until") || !ban["until"].is_number_integer()) return "forever";
    int64_t until = ban["until"].get<int64_t>();
    // To the nearest minute: a ban of 30m read a moment after it was made says 30m, not 29m.
    int64_t left = until > now ? until - now : 0;
    // With 1799 seconds left, (1799 + 30) / 60 * 60 gives 1800, which is shown as 30m. Less than a
    // minute stays exact, and an end already past shows as 0s.
    if (left >= 60) left = (left + 30) / 60 * 60;
    return utcTimeText(until) + " (in " + spanText(left) + ")";
}

}  // namespace

// Checks the words against a table of shapes and then fills in the fields of the command. The
// request may already be partly written when a later check fails, so it is to be used only when
// the result is true.
bool buildAdminRequest(const std::vector<std::string>& words, json& request, std::string& error) {
    if (words.empty()) {
        error = "which admin command? players, rooms, kick, close, ban, unban, bans, info, drain or upgrade";
        return false;
    }
    const std::string& name = words[0];
    struct Shape {
        const char* name;
        size_t least;   // words after the command that must be there
        size_t most;    // at most this many, unless a reason may follow
        bool reason;    // the words after `least` are a reason
        const char* usage;
    };
    // A new command needs a row here, and a branch below if it carries words. The lists of
    // commands in the help and in the error texts are separate and must be extended by hand.
    static const Shape SHAPES[] = {
        {"players", 0, 0, false, "admin players"},
        {"rooms", 0, 0, false, "admin rooms"},
        {"bans", 0, 0, false, "admin bans"},
        {"kick", 1, 1, true, "admin kick SLOT|NAME [REASON]"},
        {"close", 1, 1, true, "admin close CODE [REASON]"},
        {"ban", 2, 2, true, "admin ban ADDRESS[/BITS] DURATION [REASON]"},
        {"unban", 1, 1, false, "admin unban ADDRESS[/BITS]"},
        {"info", 0, 0, false, "admin info"},
        {"drain", 0, 1, false, "admin drain [SECONDS]"},
        {"upgrade", 0, 1, false, "admin upgrade [PATH]"},
    };
    for (const Shape& shape : SHAPES) {
        if (name != shape.name) continue;
        size_t given = words.size() - 1;
        // This check is what allows words[1] and words[2] to be read below. A command that takes a
        // reason has no upper limit, as the reason may be many words.
        if (given < shape.least || (!shape.reason && given > shape.most)) {
            error = std::string("usage: ") + shape.usage;
            return false;
        }
        request = json{{"t", name}};
        if (name == "kick") {
            // One to three digits are a slot and anything else is a name: 12 goes out as a slot,
            // 1234 as a name. A player called 12 can thus be kicked only by the slot he holds.
            bool slot = allDigits(words[1]) && words[1].size() <= 3;
            if (slot) request["slot"] = std::atoi(words[1].c_str());
            else request["name"] = words[1];
        } else if (name == "close") {
            request["code"] = words[1];
        } else if (name == "ban" || name == "unban") {
            request["address"] = words[1];
            if (name == "ban") request["for"] = words[2];
        } else if (name == "drain" && given == 1) {
            // The server judges the range; a word that is no number never leaves here.
            if (!allDigits(words[1]) || words[1].size() > 9) {
                error = std::string("usage: ") + shape.usage;
                return false;
            }
            // The limit of nine digits above keeps this conversion within an int.
            request["seconds"] = std::atoi(words[1].c_str());
        } else if (name == "upgrade" && given == 1) {
            request["path"] = words[1];  // made absolute where the current folder is known
        }
        // The reason starts after the command and its required words. In "kick 3 too loud" one
        // word is required, so it starts at words[2] and reads "too loud".
        if (shape.reason) addReason(request, words, shape.least + 1);
        return true;
    }
    error = "unknown admin command '" + name + "': players, rooms, kick, close, ban, unban, bans, info, drain or upgrade";
    return false;
}

// Shows at most two units and rounds down: 119 gives "1m", 5400 gives "1h30m" and 90000 gives
// "1d01h". The second unit has two digits so that spans line up. A negative span counts as 0.
std::string spanText(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    char text[48];
    if (seconds < 60) {
        snprintf(text, sizeof text, "%llds", (long long)seconds);
    } else if (seconds < 3600) {
        snprintf(text, sizeof text, "%lldm", (long long)(seconds / 60));
    } else if (seconds < 86400) {
        snprintf(text, sizeof text, "%lldh%02lldm", (long long)(seconds / 3600), (long long)(seconds % 3600 / 60));
    } else {
        snprintf(text, sizeof text, "%lldd%02lldh", (long long)(seconds / 86400), (long long)(seconds % 86400 / 3600));
    }
    return text;
}

std::string utcTimeText(int64_t seconds) {
    time_t when = time_t(seconds);
    // gmtime_r fills this local structure, not a buffer shared by the whole process. Its years
    // count from 1900 and its months from 0, hence the additions below: second 0 gives
    // 1970-01-01T00:00:00Z.
    tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
             parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::string formatPlayers(const json& players, int64_t now) {
    if (!players.is_array() || players.empty()) return "no players\n";
    Rows rows = {{"SLOT", "NAME", "ADDRESS", "ROOM", "CONNECTED"}};
    for (const json& player : players) {
        std::string room = printable(textOf(player, "room"));
        // The mark is joined to the room with a space, or stands alone when there is no room, so
        // the cell does not begin with a blank.
        if (flagOf(player, "away")) room += room.empty() ? "(away)" : " (away)";
        // A missing time falls back to now and shows as 0s. So does one in the future, which can
        // occur when the clock was set back.
        int64_t since = numberOf(player, "since", now);
        rows.push_back({std::to_string(numberOf(player, "slot", -1)), printable(textOf(player, "name")),
                        printable(textOf(player, "address")), room.empty() ? "-" : room,
                        spanText(now > since ? now - since : 0)});
    }
    return tableText(rows);
}

std::string formatAdminRooms(const json& rooms) {
    if (!rooms.is_array() || rooms.empty()) return "no rooms\n";
    Rows rows = {{"CODE", "NAME", "TRANSPORT", "SLOT", "PLAYER", "ADDRESS", "ROLE"}};
    for (const json& room : rooms) {
        std::string code = printable(textOf(room, "id")), name = printable(textOf(room, "name"));
        std::string transport = printable(textOf(room, "transport"));
        if (transport.empty()) transport = "-";
        bool first = true;
        // One row for each member, with the room's own columns repeated, so every line can be read
        // or searched by itself. The first member listed is shown as the host, so the role rests
        // on the order in the reply. A room without members adds no row.
        for (const json& member : memberOf(room, "members")) {
            std::string role = first ? "host" : "member";
            if (flagOf(member, "away")) role += ", away";
            rows.push_back({code, name, transport, std::to_string(numberOf(member, "slot", -1)),
                            printable(textOf(member, "name")), printable(textOf(member, "address")), role});
            first = false;
        }
    }
    return tableText(rows);
}

std::string formatBans(const json& bans, int64_t now) {
    if (!bans.is_array() || bans.empty()) return "no bans\n";
    // The reason stands last, where a long one does not push other columns apart.
    Rows rows = {{"ADDRESS", "ENDS", "REFUSED", "REASON"}};
    for (const json& ban : bans)
        rows.push_back({printable(textOf(ban, "address")), endText(ban, now), std::to_string(numberOf(ban, "refused")),
                        printable(textOf(ban, "reason"))});
    return tableText(rows);
}

namespace {

std::string counted(int64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// "1 relay room and 2 uploads have", what a drain still waits for.
std::string workText(int64_t relayRooms, int64_t uploads) {
    // The verb stays plural because two things are always named; callers add " ended" to finish
    // the sentence.
    return counted(relayRooms, "relay room", "relay rooms") + " and " + counted(uploads, "upload", "uploads") + " have";
}

std::string megabytesText(uint64_t bytes) {
    char text[48];
    // A megabyte is 1024 * 1024 bytes here, so 1572864 bytes are shown as 1.5 MB.
    snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1048576.0);
    return text;
}

}  // namespace

std::string formatInfo(const json& info) {
    const json empty = json::object();
    // Gives a reference into the reply or to the local empty object. Both outlive the uses below,
    // so nothing is copied, and a missing part reads as defaults.
    auto objectOf = [&](const char* key) -> const json& {
        return info.is_object() && info.contains(key) && info[key].is_object() ? info[key] : empty;
    };
    const json& store = objectOf("store");
    const json& drain = objectOf("drain");
    int64_t uptime = numberOf(info, "uptime");
    // A quota that is absent, or is not a whole number of at least 0, is shown as no limit.
    std::string quota = store.contains("quotaBytes") && store["quotaBytes"].is_number_unsigned()
                            ? " of " + megabytesText(store["quotaBytes"].get<uint64_t>())
                            : " (no byte limit)";
    std::string drainText = "no";
    if (flagOf(drain, "active"))
        drainText = "stops in " + spanText(numberOf(drain, "left")) + ", or sooner once " +
                    workText(numberOf(drain, "relayRooms"), numberOf(drain, "uploads")) + " ended";
    // These rows have no header; the first column holds the labels, and tableText lines up the
    // values behind them.
    Rows rows = {
        {"version", printable(textOf(info, "version"))},
        {"uptime", spanText(uptime) + " (since " + utcTimeText(numberOf(info, "started")) + ")"},
        {"players", std::to_string(numberOf(info, "players"))},
        {"rooms", std::to_string(numberOf(info, "rooms")) + " (" + relayText(objectOf("relay")) + ")"},
        {"uploads", std::to_string(numberOf(info, "uploads")) + " in progress"},
        {"store", std::to_string(numberOf(store, "uploads")) + " of " + std::to_string(numberOf(store, "maxUploads")) +
                      " uploads, " + megabytesText(uint64_t(numberOf(store, "bytes"))) + quota +
                      // An older server does not say; it is taken to be writable.
                      (store.contains("writable") && !flagOf(store, "writable")
                           ? "; " + std::string(STORE_UNWRITABLE_TEXT)
                           : "")},
        {"bans", std::to_string(numberOf(info, "bans")) + " in force"},
        {"drain", drainText},
    };
    return tableText(rows);
}

int adminReplyStatus(const json& reply) {
    std::string type = textOf(reply, "t");
    // A reply that does not mention saving counts as kept; one that does must say true.
    bool unsaved = reply.is_object() && reply.contains("saved") && !flagOf(reply, "saved");
    return (type == "ban" || type == "unban") && unsaved ? EXIT_NOT_KEPT : EXIT_OK;
}

// Picks the wording by the reply's type. The warning and the note are prepared up front but used
// only for bans and lifted bans.
std::string formatAdminReply(const json& reply, int64_t now) {
    std::string type = textOf(reply, "t");
    std::string unsaved = reply.contains("saved") && !flagOf(reply, "saved")
                              ? "warning: the server could not save its ban file (see its console)\n"
                              : "";
    std::string note = textOf(reply, "note").empty() ? "" : " (" + printable(textOf(reply, "note")) + ")";
    if (type == "players") return formatPlayers(memberOf(reply, "players"), now);
    if (type == "rooms") return formatAdminRooms(memberOf(reply, "rooms"));
    if (type == "bans") {
        // The reply may list only some of the bans; this is how many it left out.
        int64_t more = numberOf(reply, "more");
        return formatBans(memberOf(reply, "bans"), now) +
               (more > 0 ? "and " + std::to_string(more) + " more, not listed (the ban file holds them all)\n" : "");
    }
    if (type == "kick") {
        std::string name = printable(textOf(reply, "name"));
        return "kicked '" + (name.empty() ? "?" : name) + "' (" + printable(textOf(reply, "address")) + ") from slot " +
               std::to_string(numberOf(reply, "slot", -1)) + "\n";
    }
    if (type == "close") {
        int64_t players = numberOf(reply, "players");
        return "closed room " + printable(textOf(reply, "code")) + " '" + printable(textOf(reply, "name")) + "' (" +
               std::to_string(players) + (players == 1 ? " player" : " players") + " told)\n";
    }
    // One side of the choice is a temporary, so the result is a copy, and the constant reference
    // keeps it alive to the end of the function. Ban and unban both read it.
    const json& ban = reply.is_object() && reply.contains("ban") ? reply["ban"] : json::object();
    if (type == "ban") {
        int64_t kicked = numberOf(reply, "kicked");
        // "until forever" would read badly, so a ban without an end is worded "until lifted".
        std::string ends = endText(ban, now);
        return "banned " + printable(textOf(ban, "address")) + (ends == "forever" ? " until lifted" : " until " + ends) +
               "; " +
               std::to_string(kicked) + (kicked == 1 ? " connection" : " connections") + " closed" + note + "\n" +
               unsaved;
    }
    if (type == "info") return formatInfo(reply);
    if (type == "drain") {
        int64_t relayRooms = numberOf(reply, "relayRooms"), uploads = numberOf(reply, "uploads");
        // With no relay room and no upload there is nothing to wait for, so the time limit is not
        // mentioned.
        if (relayRooms == 0 && uploads == 0) return "draining: nothing is relayed or uploading, so the server stops now\n";
        return "draining: new players and rooms are refused; the server stops once " + workText(relayRooms, uploads) +
               " ended, at the latest in " + spanText(numberOf(reply, "seconds")) + "\n";
    }
    if (type == "upgraded")
        return "upgraded from " + printable(textOf(reply, "from")) + " to " + printable(textOf(reply, "version")) +
               ": pid " + std::to_string(numberOf(reply, "pid")) + " took over in " + std::to_string(numberOf(reply, "ms")) +
               " ms\n";
    if (type == "unban") return "lifted the ban on " + printable(textOf(ban, "address")) + note + "\n" + unsaved;
    // A type without wording of its own is shown as its JSON, so that no reply is lost in silence.
    return printable(reply.dump()) + "\n";
}

}  // namespace qc
