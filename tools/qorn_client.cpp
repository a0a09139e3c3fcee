// qorn_client: asks a qorn signaling server how it is, the way a mod would, for the
// people who run servers and the people who write the mod. It speaks only the
// public protocol (hello, ping, list, the discovery datagram) and changes nothing,
// except through `admin`, which gives the operator's commands to the server's admin
// socket.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/client_core.h"
#include "tools/client_net.h"

using namespace qc;

namespace {

// Returns the status it was given, so a caller can report and leave in one statement. Every
// failure text goes to standard error, which keeps standard output for answers a script may read.
int fail(int status, const std::string& text) {
    fprintf(stderr, "qorn_client: %s\n", text.c_str());
    return status;
}

// A connection that has been welcomed, with what the welcome said.
struct Session {
    // Nothing closes this when a Session ends: the run functions that open one call
    // closeConnection themselves, whatever the status.
    Connection connection;
    std::string server;       // "host:port" for messages
    // Doubles as the mark of how far the exchange got: expect takes an empty string to mean that
    // no welcome has come yet. After a draining refusal it holds that refusal instead.
    std::string welcomeLine;  // exactly as received
    json welcome;
    int timeoutMs = DEFAULT_TIMEOUT_MS;
    bool draining = false;    // the server refused the hello because it drains
    bool drainIsAnswer = false;  // status: a drain is reported on standard output, not as a failure
};

// Reads the next message. Returns EXIT_OK or the exit status after printing why.
int nextMessage(Session& session, const char* waitingFor, std::string& line, json& message) {
    std::string error;
    // The deadline is a point in time, taken afresh for each message. With 3000 ms, two skipped
    // messages that each come after 2 s still leave the third its full 3 s.
    NetResult result = readLine(session.connection, clockMs() + uint64_t(session.timeoutMs), line, error);
    switch (result) {
    case NET_OK: break;
    case NET_TIMEOUT:
        return fail(EXIT_TIMEOUT, session.server + " did not answer within " + secondsText(session.timeoutMs) +
                                      " (waiting for " + waitingFor + ")");
    case NET_CLOSED:
        return fail(EXIT_PROTOCOL, session.server + " closed the connection (waiting for " + waitingFor + ")");
    case NET_FAILED: return fail(EXIT_PROTOCOL, session.server + ": " + error);
    }
    // With exceptions turned off, malformed text gives a discarded value. That is not an object
    // either, so the one test below catches broken JSON as well as a bare number or array.
    message = json::parse(line, nullptr, false);
    if (!message.is_object()) return fail(EXIT_PROTOCOL, session.server + " sent a line that is not a JSON object");
    return EXIT_OK;
}

// Reads until a message of the wanted type; an error from the server ends it.
int expect(Session& session, const char* type, std::string& line, json& message) {
    // The server sends nothing unasked to a peer outside a room, but a bounded
    // tolerance for other types keeps the tool working against newer servers.
    for (int skipped = 0; skipped < 64; ++skipped) {
        // Any nonzero status counts as a failure in this form, so it relies on EXIT_OK being 0.
        // The reason has been printed by then, and callers only pass the status up.
        if (int status = nextMessage(session, type, line, message)) return status;
        std::string t = textOf(message, "t");
        if (t == type) return EXIT_OK;
        if (t == "error") {
            // The same "error" message means two things: before the welcome the server turned us
            // away, after it a request failed. The exit status and the wording below both follow
            // from this.
            bool beforeWelcome = session.welcomeLine.empty();
            // A drain is known only by its exact text; a refusal in other words ends as
            // EXIT_REFUSED.
            if (beforeWelcome && textOf(message, "msg") == DRAINING_REFUSAL) {
                session.draining = true;
                session.welcomeLine = line;  // what --json prints
                // Returned without printing, because runStatus writes the answer itself from the
                // server name and the line kept above.
                if (session.drainIsAnswer) return EXIT_DRAINING;
                return fail(EXIT_DRAINING, session.server + " is draining: " + printable(textOf(message, "msg")));
            }
            return fail(beforeWelcome ? EXIT_REFUSED : EXIT_PROTOCOL,
                        session.server + (beforeWelcome ? " refused the connection: " : " answered with an error: ") +
                            printable(textOf(message, "msg")));
        }
    }
    // Reached only after 64 messages of other types; a silent server ends in the time-out of
    // nextMessage instead.
    return fail(EXIT_PROTOCOL, session.server + " never sent \"" + type + "\"");
}

// The compact dump escapes line feeds inside strings, so one message stays one line on the wire. A
// failed send is reported as a closed connection.
int sendOrFail(Session& session, const json& message) {
    if (sendLine(session.connection, message.dump())) return EXIT_OK;
    return fail(EXIT_PROTOCOL, session.server + " closed the connection");
}

// Connects, sends the hello and waits for the welcome, printing the reason on failure. A failure
// after the connect leaves the socket open, so the caller must close it even when the status is
// not EXIT_OK.
int openSession(const ClientOptions& options, Session& session) {
    session.server = endpointText(options.server);
    session.timeoutMs = options.timeoutMs;
    std::string error;
    switch (connectTo(options.server, options.timeoutMs, session.connection, error)) {
    case NET_OK: break;
    case NET_TIMEOUT:
        return fail(EXIT_TIMEOUT, "cannot connect to " + session.server + ": no answer within " +
                                      secondsText(options.timeoutMs));
    case NET_CLOSED:
    case NET_FAILED: return fail(EXIT_UNREACHABLE, "cannot connect to " + session.server + ": " + error);
    }
    if (int status = sendOrFail(session, json{{"t", "hello"}, {"name", PROBE_NAME}})) return status;
    std::string line;
    json message;
    if (int status = expect(session, "welcome", line, message)) return status;
    // Set only after expect has returned, since expect reads an empty welcomeLine as "not welcomed
    // yet". From here on an error counts as a protocol failure, not as a refusal.
    session.welcomeLine = line;
    session.welcome = message;
    return EXIT_OK;
}

// The time runs from before the message is built until the pong is parsed, so it holds a little of
// our own work besides the network. On failure ms is left as it was.
int timedPing(Session& session, double& ms) {
    double start = clockMsPrecise();
    if (int status = sendOrFail(session, json{{"t", "ping"}})) return status;
    std::string line;
    json message;
    if (int status = expect(session, "pong", line, message)) return status;
    ms = clockMsPrecise() - start;
    return EXIT_OK;
}

// The server's "health" reply, or null from a server that answers it with an error.
json askHealth(Session& session) {
    // Goes around sendOrFail and expect because those print and fail the command. Health is an
    // extra: a lost connection, a time-out or another reply gives null, and the status stays good.
    if (!sendLine(session.connection, json{{"t", "health"}}.dump())) return json();
    std::string line, error;
    if (readLine(session.connection, clockMs() + uint64_t(session.timeoutMs), line, error) != NET_OK) return json();
    json reply = json::parse(line, nullptr, false);
    return reply.is_object() && textOf(reply, "t") == "health" ? reply : json();
}

int runStatus(const ClientOptions& options) {
    Session session;
    // Must be set before openSession, which reads the reply to the hello and so is where a drain
    // shows up.
    session.drainIsAnswer = true;
    int status = openSession(options, session);
    double ms = 0;
    json health;
    // Each step runs only if the one before succeeded, so the first failure's status survives to
    // the end, past the close that all paths share.
    if (status == EXIT_OK) status = timedPing(session, ms);
    if (status == EXIT_OK) health = askHealth(session);
    closeConnection(session.connection);
    if (status == EXIT_DRAINING) {
        // Up and refusing newcomers on purpose: said on standard output, as any status.
        if (options.json)
            printf("%s\n", session.welcomeLine.c_str());
        else
            fputs(formatDrainingStatus(session.server).c_str(), stdout);
        return status;
    }
    if (status != EXIT_OK) return status;
    if (options.json)
        printf("%s\n", session.welcomeLine.c_str());
    else
        fputs(formatStatus(session.server, session.welcome, ms, health).c_str(), stdout);
    return EXIT_OK;
}

int runRooms(const ClientOptions& options) {
    Session session;
    int status = openSession(options, session);
    std::string line;
    json message;
    // The list is asked for only after the welcome; a failure in either step skips the rest but
    // still reaches the close below.
    if (status == EXIT_OK) status = sendOrFail(session, json{{"t", "list"}});
    if (status == EXIT_OK) status = expect(session, "rooms", line, message);
    closeConnection(session.connection);
    if (status != EXIT_OK) return status;
    // Prints the line as received instead of dumping the parsed message again, so key order and
    // number forms stay the server's own.
    if (options.json) {
        printf("%s\n", line.c_str());
        return EXIT_OK;
    }
    // A reply without "rooms" is shown as an empty list. The test comes first because indexing a
    // missing key would insert a null.
    fputs(formatRoomTable(message.contains("rooms") ? message["rooms"] : json::array()).c_str(), stdout);
    if (message.contains("relay")) printf("relay: %s\n", relayText(message["relay"]).c_str());
    return EXIT_OK;
}

int runPing(const ClientOptions& options) {
    Session session;
    int status = openSession(options, session);
    std::vector<double> times;
    // The pings share one connection and follow each other without a pause, each waiting for its
    // pong. The status in the condition skips the loop when the session did not open.
    for (int i = 0; status == EXIT_OK && i < options.pingCount; ++i) {
        double ms = 0;
        status = timedPing(session, ms);
        if (status != EXIT_OK) break;
        times.push_back(ms);
        if (!options.json) printf("pong from %s: time=%s\n", session.server.c_str(), millisecondsText(ms).c_str());
    }
    closeConnection(session.connection);
    // One failed ping ends the command without a summary, though the lines already printed for
    // earlier pongs stay.
    if (status != EXIT_OK) return status;
    RoundTrips summary = summarize(times);
    if (options.json) {
        // Rounds to three decimals: 1.23456 ms becomes 1234.56, then 1235, then 1.235. The summary
        // was taken from the full values before the times are rounded.
        auto micro = [](double ms) { return std::round(ms * 1000.0) / 1000.0; };
        for (double& ms : times) ms = micro(ms);
        json out = {{"server", session.server}, {"count", times.size()}, {"ms", times},
                    {"min", micro(summary.minMs)}, {"median", micro(summary.medianMs)}, {"max", micro(summary.maxMs)}};
        printf("%s\n", out.dump().c_str());
    } else {
        printf("%zu pings: min %s, median %s, max %s\n", times.size(), millisecondsText(summary.minMs).c_str(),
               millisecondsText(summary.medianMs).c_str(), millisecondsText(summary.maxMs).c_str());
    }
    return EXIT_OK;
}

// The address and the port are both held in network byte order; inet_ntop expects that, while the
// port needs ntohs to print as the usual number.
std::string addressText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

int runDiscover(const ClientOptions& options) {
    std::vector<sockaddr_in> targets;
    // Takes the port in host order and converts it here, so callers pass plain numbers. The braces
    // zero the padding of the structure.
    auto addTarget = [&](in_addr address, uint16_t port) {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr = address;
        target.sin_port = htons(port);
        targets.push_back(target);
    };
    // A named target replaces the broadcast altogether: the datagram then goes to that one
    // address.
    if (!options.discoverTo.empty()) {
        Endpoint to;
        parseEndpoint(options.discoverTo, DISCOVERY_PORT, to);
        in_addr address{};
        std::string error;
        if (!resolveIPv4(to.host, address, error))
            return fail(EXIT_UNREACHABLE, "cannot resolve " + to.host + ": " + error);
        addTarget(address, to.port);
    } else {
        for (in_addr address : broadcastAddresses()) addTarget(address, DISCOVERY_PORT);
        // Without a configured broadcast address the limited broadcast still
        // reaches the link the default route uses.
        if (targets.empty()) addTarget(in_addr{htonl(INADDR_BROADCAST)}, DISCOVERY_PORT);
    }
    std::string sentTo;
    // Joined as "a:port, b:port" for the two messages below, so the user sees where the question
    // went.
    for (const sockaddr_in& target : targets) sentTo += (sentTo.empty() ? "" : ", ") + addressText(target);

    std::vector<DiscoveryAnswer> answers;
    std::string error;
    if (discover(targets, options.timeoutMs, answers, error) != NET_OK)
        return fail(EXIT_UNREACHABLE, "cannot send the discovery datagram to " + sentTo + ": " + error);
    // The exchange itself succeeded, so an empty list means that the time ran out in silence;
    // hence the time-out status.
    if (answers.empty())
        return fail(EXIT_TIMEOUT, "no server answered discovery on " + sentTo + " within " +
                                      secondsText(options.timeoutMs));
    for (const DiscoveryAnswer& answer : answers) {
        if (options.json) {
            // One object per line. The replace handler writes U+FFFD for bytes that are not valid
            // UTF-8, where the default would throw and end the program.
            printf("%s\n", json{{"from", answer.from}, {"reply", answer.reply}}.dump(-1, ' ', false,
                                                                                  json::error_handler_t::replace)
                               .c_str());
            continue;
        }
        // The reply is const here, and indexing a missing key of a const object is undefined, so
        // the key is tested first. The choice yields a temporary that the reference keeps alive
        // for this pass.
        const json& rooms = answer.reply.contains("rooms") ? answer.reply["rooms"] : json::array();
        size_t count = rooms.is_array() ? rooms.size() : 0;
        printf("%s:%lld  %zu room%s\n", answer.from.c_str(), (long long)numberOf(answer.reply, "port"), count,
               count == 1 ? "" : "s");
        if (count == 0) continue;
        std::string table = formatRoomTable(rooms);
        // Indents the table row by row, relying on each row ending in a line feed. For "ab\ncd\n"
        // the rows start at 0 and 3, and start then reaches 6, the size, which ends the loop.
        for (size_t start = 0; start < table.size();) {
            size_t end = table.find('\n', start);
            printf("  %s\n", table.substr(start, end - start).c_str());
            start = end + 1;
        }
    }
    return EXIT_OK;
}

int runAdmin(const ClientOptions& options) {
    json request;
    std::string error;
    // Built before connecting, so a mistyped command is a usage error even where no server runs.
    if (!buildAdminRequest(options.adminArgs, request, error))
        return fail(EXIT_USAGE, error + " (see qorn_client --help)");
    // The server resolves the path from its own folder, not from this one.
    if (request.contains("path") && request["path"].get<std::string>()[0] != '/') {
        char here[4096];
        // In /srv/new the argument "qorn" is sent as "/srv/new/qorn". If getcwd fails, the path
        // goes out as it was typed.
        if (getcwd(here, sizeof here)) request["path"] = std::string(here) + "/" + request["path"].get<std::string>();
    }
    int timeoutMs = options.timeoutMs;
    // Only raises the limit: a longer time chosen by the user stands. It bounds the wait for the
    // reply, as connectUnix takes no time.
    if (textOf(request, "t") == "upgrade") timeoutMs = std::max(timeoutMs, UPGRADE_TIMEOUT_MS);
    const std::string& path = options.adminSocket;
    Connection connection;
    if (connectUnix(path, connection, error) != NET_OK) {
        // Say what to do: the socket is off unless the server was started with it.
        std::string hint;
        // The cause comes back as text, so it is compared with the system's wording for the error
        // number. A text that matches none leaves the hint empty.
        if (error == strerror(EACCES))
            hint = " (is this user in the server's group?)";
        else if (error == strerror(ENOENT) || error == strerror(ECONNREFUSED))
            hint = " (no server has its admin socket there: start qorn_server with --admin-socket " + path +
                   ", as the service does, or name the socket with --socket)";
        return fail(EXIT_UNREACHABLE, "cannot connect to " + path + ": " + error + hint);
    }
    std::string line;
    // A failed send is turned into NET_CLOSED so that the switch after the close reports it like a
    // connection lost while reading.
    NetResult result = sendLine(connection, request.dump()) ? NET_OK : NET_CLOSED;
    if (result == NET_OK) result = readLine(connection, clockMs() + uint64_t(timeoutMs), line, error);
    closeConnection(connection);
    switch (result) {
    case NET_OK: break;
    case NET_TIMEOUT: return fail(EXIT_TIMEOUT, path + " did not answer within " + secondsText(timeoutMs));
    case NET_CLOSED: return fail(EXIT_PROTOCOL, path + " closed the connection");
    case NET_FAILED: return fail(EXIT_PROTOCOL, path + ": " + error);
    }
    json reply = json::parse(line, nullptr, false);
    if (!reply.is_object()) return fail(EXIT_PROTOCOL, path + " sent a line that is not a JSON object");
    // With --json the reply still goes to standard output, while the reason goes to standard error
    // and the exit status tells of the refusal.
    if (textOf(reply, "t") == "error") {
        if (options.json) printf("%s\n", line.c_str());
        return fail(EXIT_REFUSED, "the server refused: " + printable(textOf(reply, "msg")));
    }
    if (textOf(reply, "t") == "upgradefailed") {
        if (options.json) printf("%s\n", line.c_str());
        return fail(EXIT_UPGRADE_FAILED,
                    "the upgrade failed: " + printable(textOf(reply, "msg")) + " -- the server serves on as before");
    }
    if (options.json)
        printf("%s\n", line.c_str());
    else
        fputs(formatAdminReply(reply, int64_t(time(nullptr))).c_str(), stdout);
    // The status is drawn from the content of the reply, not merely from having received one.
    return adminReplyStatus(reply);
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a socket the peer has closed would otherwise kill the process by signal; ignored,
    // the write fails and the send can be reported with its own exit status.
    signal(SIGPIPE, SIG_IGN);
    ClientOptions options;
    std::string message;
    int status = parseClientArgs(argc, argv, options, message);
    // A status of zero or more means that parsing already settled the run and left a text to
    // print; a negative one means there is a command to carry out.
    if (status >= 0) {
        fputs(message.c_str(), status == EXIT_OK ? stdout : stderr);
        if (status != EXIT_OK) fputc('\n', stderr);
        return status;
    }
    switch (options.command) {
    case COMMAND_STATUS: return runStatus(options);
    case COMMAND_ROOMS: return runRooms(options);
    case COMMAND_PING: return runPing(options);
    case COMMAND_DISCOVER: return runDiscover(options);
    case COMMAND_ADMIN: return runAdmin(options);
    case COMMAND_NONE:
    case COMMAND_HELP: break;
    }
    return EXIT_USAGE;
}
