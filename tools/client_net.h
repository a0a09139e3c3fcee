// qorn_client's sockets: a TCP connection read line by line against deadlines, and
// the UDP discovery exchange. IPv4 only, like the server.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/client_core.h"

namespace qc {

enum NetResult {
    NET_OK,
    NET_TIMEOUT,  // the deadline passed first
    NET_CLOSED,   // the peer closed the connection
    NET_FAILED,   // a system call failed; the text says why
};

constexpr size_t MAX_LINE_BYTES = 1 << 20;  // far above any reply; bounds our memory

uint64_t clockMs();
double clockMsPrecise();  // monotonic, with a fraction, for round trips

struct Connection {
    int fd = -1;
    std::string buffer;  // bytes received after the last complete line
};

// Resolves the host (IPv4) and connects within the time. On failure `error` holds
// the reason, such as "Connection refused".
NetResult connectTo(const Endpoint& endpoint, int timeoutMs, Connection& out, std::string& error);
// Connects to a Unix stream socket such as the server's admin socket.
NetResult connectUnix(const std::string& path, Connection& out, std::string& error);
void closeConnection(Connection& connection);
bool sendLine(Connection& connection, const std::string& text);  // adds the line feed
// The next line, without its line feed, unless the deadline passes first.
NetResult readLine(Connection& connection, uint64_t deadlineMs, std::string& line, std::string& error);

// Broadcast addresses of the interfaces that are up, loopback excepted.
std::vector<in_addr> broadcastAddresses();
bool resolveIPv4(const std::string& host, in_addr& out, std::string& error);

struct DiscoveryAnswer {
    std::string from;  // dotted address the datagram came from
    std::string text;  // the datagram exactly as received
    json reply;        // its decoded form
};

// Sends the request once to every target and collects "here" answers until the
// time is up, one per sending address.
NetResult discover(const std::vector<sockaddr_in>& targets, int timeoutMs,
                   std::vector<DiscoveryAnswer>& answers, std::string& error);

}  // namespace qc
