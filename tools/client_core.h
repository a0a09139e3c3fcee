// qorn_client's pure half: the command line, the server address, and the texts it
// prints. Nothing here touches a socket, so all of it is unit-tested directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qc {

using json = nlohmann::json;

constexpr uint16_t DEFAULT_SERVER_PORT = 27700;
constexpr uint16_t DISCOVERY_PORT = 27701;
constexpr int DEFAULT_TIMEOUT_MS = 3000;           // per answer over TCP
constexpr int DEFAULT_DISCOVERY_TIMEOUT_MS = 2000; // listening window after the request
constexpr int MAX_TIMEOUT_MS = 3600000;
constexpr int DEFAULT_PING_COUNT = 4;
constexpr int MAX_PING_COUNT = 1000;
constexpr int UPGRADE_TIMEOUT_MS = 10000;  // an upgrade's answer: the server gives up at 5 s
constexpr const char* PROBE_NAME = "qorn_client";  // how the server's console shows us
constexpr const char* DISCOVERY_REQUEST = "QORN-DISCOVER 1";
constexpr const char* STORE_UNWRITABLE_TEXT = "uploads are refused: the log folder cannot be written";
constexpr const char* DRAINING_REFUSAL = "the server is restarting -- try again in a minute";
constexpr const char* DEFAULT_ADMIN_SOCKET = "/run/qorn_server/admin.sock";  // where the unit puts it

// Exit statuses, documented in the help text; scripts tell failures apart by them.
enum ExitCode {
    EXIT_OK = 0,
    EXIT_UNREACHABLE = 1,  // name not resolved, connection refused, no route
    EXIT_USAGE = 2,        // bad command line
    EXIT_REFUSED = 3,      // the server answered with an error instead of a welcome
    EXIT_TIMEOUT = 4,      // nothing (or not enough) arrived in time
    EXIT_PROTOCOL = 5,     // the server closed early or sent something unexpected
    EXIT_DRAINING = 6,     // the server is up and drains: it takes no newcomers, then stops
    EXIT_NOT_KEPT = 7,     // a ban or unban is in force but the server could not save its ban file
    EXIT_UPGRADE_FAILED = 8,  // the upgrade did not happen; the server serves on as before
};

// EXIT_NOT_KEPT for a ban or unban reply that says the file did not take it, else EXIT_OK.
int adminReplyStatus(const json& reply);

enum Command {
    COMMAND_NONE,
    COMMAND_HELP,
    COMMAND_STATUS,
    COMMAND_ROOMS,
    COMMAND_PING,
    COMMAND_DISCOVER,
    COMMAND_ADMIN,
};

struct Endpoint {
    std::string host;   // name or dotted IPv4 address, as given
    uint16_t port = 0;
};

struct ClientOptions {
    Command command = COMMAND_NONE;
    Endpoint server{"127.0.0.1", DEFAULT_SERVER_PORT};
    bool json = false;            // print the server's JSON instead of tables
    int timeoutMs = -1;           // -1: the command's default
    int pingCount = DEFAULT_PING_COUNT;
    std::string discoverTo;       // empty: the local networks' broadcast addresses
    std::string adminSocket = DEFAULT_ADMIN_SOCKET;  // the server's admin socket
    std::vector<std::string> adminArgs;              // the admin command and its words
};

extern const char* const CLIENT_HELP;
extern const char* const CLIENT_VERSION_TEXT;  // "qorn_client X.Y.Z\n"

// Fills `out`. Returns -1 when a command should run, otherwise the exit status;
// `message` then holds what to print (help on standard output for status 0, an
// error line for standard error otherwise).
int parseClientArgs(int argc, const char* const* argv, ClientOptions& out, std::string& message);

// "HOST" or "HOST:PORT" with a decimal port from 1 to 65535.
bool parseEndpoint(std::string_view text, uint16_t defaultPort, Endpoint& out);
std::string endpointText(const Endpoint& endpoint);

// Decimal seconds ("3", "0.5") to milliseconds; false outside 1 ms .. one hour.
bool parseSeconds(std::string_view text, int& outMs);
std::string secondsText(int ms);  // "3 s", "0.5 s"

struct RoundTrips {
    double minMs = 0;
    double medianMs = 0;  // the mean of the two middle values for an even count
    double maxMs = 0;
};
RoundTrips summarize(std::vector<double> ms);
std::string millisecondsText(double ms);  // "0.183 ms", "12.4 ms"

// A text from a peer made safe for a terminal: control characters become '?'.
std::string printable(std::string_view text);

// Typed lookups that read a missing or mistyped member as the fallback.
std::string textOf(const json& object, const char* key);
int64_t numberOf(const json& object, const char* key, int64_t fallback = 0);
bool flagOf(const json& object, const char* key);

// The room list as a table with a header, or "no rooms" for an empty list.
std::string formatRoomTable(const json& rooms);
// "2 of 10 relay rooms in use", from a {"max","used"} object.
std::string relayText(const json& relay);
// `health` is the server's "health" reply, null from a server that has none.
std::string formatStatus(const std::string& server, const json& welcome, double pingMs,
                         const json& health = json());
// What `status` prints for a server that drains.
std::string formatDrainingStatus(const std::string& server);

// ---- admin -------------------------------------------------------------------

// The request for `admin WORDS...`: "players", "kick 3 flooding", "ban 203.0.113.0/24
// 1h spam". False with `error` set for a wrong command line.
bool buildAdminRequest(const std::vector<std::string>& words, json& request, std::string& error);

// The tables and sentences printed for admin replies; `now` is wall-clock seconds,
// for "connected for" and "ends in".
std::string formatPlayers(const json& players, int64_t now);
std::string formatAdminRooms(const json& rooms);
std::string formatBans(const json& bans, int64_t now);
std::string formatInfo(const json& info);  // the "info" reply, one line per figure
std::string formatAdminReply(const json& reply, int64_t now);  // any successful reply
std::string spanText(int64_t seconds);                         // "45s", "12m", "3h05m", "2d04h"
std::string utcTimeText(int64_t seconds);                      // "2026-12-19T10:30:00Z"

}  // namespace qc
