// Test support: a small simulated internet of network namespaces, for tests that
// need players' real paths (home routers that masquerade, a public segment, a LAN
// broadcast). Everything lives in namespaces named "qlab<pid>-<machine>" that are
// joined only to each other, so no packet can leave them; the lab removes them when
// it ends, and removes those of dead runs when it starts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace qt::lab {

// The machines. The public segment is 203.0.113.0/24; router A hides LAN
// 192.168.1.0/24 behind 203.0.113.2, router B hides 10.0.2.0/24 behind 203.0.113.3;
// the internet itself routes 198.51.100.0/24 (one sender far away) without rewriting.
enum Node {
    NODE_INTERNET,    // the public segment's bridge; 203.0.113.1, and 198.51.100.1 towards the far one
    NODE_SERVER,      // the public server's machine
    NODE_PUBLIC,      // a player with a public address
    NODE_FAR,         // a sender routed from outside every network of the server
    NODE_ROUTER_A,    // home router A, masquerading its LAN
    NODE_PLAYER_A1,   // on LAN A
    NODE_PLAYER_A2,   // on LAN A
    NODE_LAN_SERVER,  // a second server on LAN A
    NODE_ROUTER_B,    // home router B, masquerading its LAN
    NODE_PLAYER_B1,   // on LAN B
    NODE_COUNT
};

// The address of each machine: the outside one for routers.
extern const char* const NODE_ADDRESS[NODE_COUNT];
extern const char* const NODE_NAME[NODE_COUNT];  // short name, the namespace's suffix

constexpr const char* LAN_A_BROADCAST = "192.168.1.255";
constexpr const char* PUBLIC_BROADCAST = "203.0.113.255";

struct Datagram {
    std::string from;   // sender's address
    uint16_t fromPort;  // sender's port
    std::string bytes;
};

class Lab {
public:
    Lab();   // builds it; see skipReason and failure
    ~Lab();  // removes every namespace it made
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    // Not empty when this machine cannot hold the lab (no root, no tools, no
    // namespaces, no nftables), with the reason.
    std::string skipReason;
    // Not empty when the machine could hold it but building it failed.
    std::string failure;
    bool ready() const { return skipReason.empty() && failure.empty(); }

    std::string namespaceOf(Node node) const;

    // A port forward on a router: TCP to its outside address and `port` goes to
    // lanAddress:lanPort. clearPortForwards removes those of both routers.
    bool forwardPort(Node router, uint16_t port, const char* lanAddress, uint16_t lanPort);
    bool clearPortForwards();

    // The real server, started inside the machine with `ip netns exec`; it dies with
    // the test program.
    std::unique_ptr<qt::Server> startServer(Node node, std::vector<std::string> args = {});

    // Sockets opened inside a machine (close-on-exec). -1 on failure.
    int socketIn(Node node, int type) const;
    // A TCP connection from the machine, or -1 with the reason in `error` (an errno
    // value: ECONNREFUSED for a refusal, ETIMEDOUT when nothing answered in time).
    int connect(Node from, const std::string& address, uint16_t port, int* error = nullptr,
                int timeoutMs = 3000) const;
    // A connected signaling client, or nullptr.
    std::unique_ptr<qt::Client> client(Node from, const std::string& address, uint16_t port) const;
    // A TCP listener on 0.0.0.0 and `port` inside the machine, or -1.
    int listen(Node node, uint16_t port) const;
    // A UDP socket on 0.0.0.0 and a free port, broadcasts allowed, or -1.
    int udp(Node node) const;

private:
    bool build();
    bool run(std::vector<std::string> argv, std::string* errors = nullptr);
    bool in(Node node, std::vector<std::string> ipArguments);  // ip -n <namespace> ...
    bool nft(Node node, const std::string& command, std::string* errors = nullptr);
    void teardown();

    std::string ipPath;
    std::string nftPath;
    std::string prefix;  // "qlab<pid>-"
    bool made[NODE_COUNT] = {};
};

// Waits for one connection on the listener and returns it, or -1. The peer's address
// goes to `peer` when given.
int acceptWithin(int listener, int timeoutMs, std::string* peer = nullptr);
// Reads one line (without its line feed) from a plain socket, or nothing.
std::optional<std::string> readLine(int fd, int timeoutMs);
bool sendDatagram(int fd, const std::string& address, uint16_t port, const std::string& bytes);
std::optional<Datagram> receiveDatagram(int fd, int timeoutMs);

}  // namespace qt::lab
