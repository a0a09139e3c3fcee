// The network lab: builds the namespaces, their links, addresses, routes and the
// routers' nftables rules with `ip` and `nft`, opens sockets inside a namespace by
// switching the calling thread into it and straight back, and removes it all again.
#include "tests/support/netlab.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qt::lab {

// Four tables describe the lab, and the constructor turns them into kernel state: namespaces
// first, then bridges, wires, routes, forwarding and the routers' nftables chains, each step
// relying on the ones before it. Commands go through `run`, which `in` and `nft` wrap for one
// machine. A missing capability ends up in `skipReason`, another build error in `failure`, and
// either one has the partial lab torn down at once. Afterwards tests open sockets with `socketIn`
// and the methods built on it. Names depend only on the process id, so one program can hold one
// lab at a time.
const char* const NODE_ADDRESS[NODE_COUNT] = {
    "203.0.113.1",  "203.0.113.10", "203.0.113.20", "198.51.100.7", "203.0.113.2",
    "192.168.1.10", "192.168.1.11", "192.168.1.5",  "203.0.113.3",  "10.0.2.10",
};

const char* const NODE_NAME[NODE_COUNT] = {
    "net", "srv", "pub", "far", "ra", "a1", "a2", "lansrv", "rb", "b1",
};

namespace {

// `ip netns add` leaves one entry per named namespace here. The closing slash matters, because
// names are appended directly.
const char NETNS_FOLDER[] = "/var/run/netns/";
const int COMMAND_TIMEOUT_MS = 5000;

struct Bridge {
    Node node;
    const char* name;
    const char* address;  // the bridge's own address, with prefix
};

// Two bridges may both be called "lan" because interface names only have to be unique within one
// namespace.
const Bridge BRIDGES[] = {
    {NODE_INTERNET, "br0", "203.0.113.1/24"},
    {NODE_ROUTER_A, "lan", "192.168.1.1/24"},
    {NODE_ROUTER_B, "lan", "10.0.2.1/24"},
};

// One veth pair: its outer end sits in `outer` (on a bridge there, or addressed
// separately), its inner end in `inner` with the machine's address.
struct Wire {
    Node outer;
    const char* outerEnd;
    const char* bridge;  // nullptr: the outer end is not on a bridge
    Node inner;
    const char* innerEnd;
    const char* address;  // with prefix
    const char* gateway;  // the inner machine's default route, nullptr for none
};

// The routers' inner ends are called "wan" because the nftables rules match that name. The outer
// end "far" is also named again in `build`, which gives it an address.
const Wire WIRES[] = {
    {NODE_INTERNET, "srv", "br0", NODE_SERVER, "eth0", "203.0.113.10/24", nullptr},
    {NODE_INTERNET, "pub", "br0", NODE_PUBLIC, "eth0", "203.0.113.20/24", nullptr},
    {NODE_INTERNET, "ra", "br0", NODE_ROUTER_A, "wan", "203.0.113.2/24", nullptr},
    {NODE_INTERNET, "rb", "br0", NODE_ROUTER_B, "wan", "203.0.113.3/24", nullptr},
    {NODE_INTERNET, "far", nullptr, NODE_FAR, "eth0", "198.51.100.7/24", "198.51.100.1"},
    {NODE_ROUTER_A, "a1", "lan", NODE_PLAYER_A1, "eth0", "192.168.1.10/24", "192.168.1.1"},
    {NODE_ROUTER_A, "a2", "lan", NODE_PLAYER_A2, "eth0", "192.168.1.11/24", "192.168.1.1"},
    {NODE_ROUTER_A, "ls", "lan", NODE_LAN_SERVER, "eth0", "192.168.1.5/24", "192.168.1.1"},
    {NODE_ROUTER_B, "b1", "lan", NODE_PLAYER_B1, "eth0", "10.0.2.10/24", "10.0.2.1"},
};

// Machines on the public segment that reach the far network through the internet's
// router; the routers' LANs never need it.
const Node ROUTED_TO_FAR[] = {NODE_SERVER, NODE_PUBLIC};
const Node FORWARDING[] = {NODE_INTERNET, NODE_ROUTER_A, NODE_ROUTER_B};
const Node ROUTERS[] = {NODE_ROUTER_A, NODE_ROUTER_B};

// Looks in fixed folders instead of PATH. An empty result becomes a skip reason in the
// constructor.
std::string findTool(const char* name) {
    const char* folders[] = {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"};
    for (const char* folder : folders) {
        std::string path = std::string(folder) + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// Runs `work` with the calling thread inside the namespace, then puts it back. A
// thread that could not go back would send the rest of the test's traffic from the
// wrong machine, so that ends the program.
template <typename Work>
bool insideNamespace(const std::string& name, Work work) {
    // A network namespace belongs to a thread, not to the whole process, so the way home is read
    // from thread-self.
    int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = open((NETNS_FOLDER + name).c_str(), O_RDONLY | O_CLOEXEC);
    bool entered = home >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0;
    if (entered) {
        // A socket made here stays in this namespace after the thread has left it, which is what
        // `socketIn` relies on.
        work();
        if (setns(home, CLONE_NEWNET) != 0) {
            fprintf(stderr, "netlab: cannot leave namespace %s: %s\n", name.c_str(), strerror(errno));
            abort();
        }
    }
    if (home >= 0) ::close(home);
    if (there >= 0) ::close(there);
    return entered;
}

bool writeFile(const char* path, const char* text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A short write counts as failure, since a kernel setting has to arrive in one piece.
    bool ok = write(fd, text, strlen(text)) == ssize_t(strlen(text));
    ::close(fd);
    return ok;
}

std::string addressText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

sockaddr_in socketAddress(const std::string& address, uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &result.sin_addr);
    return result;
}

// Namespaces of this lab's naming whose program is gone (or that carry our own pid
// from an earlier program that had it).
std::vector<std::string> staleNamespaces() {
    std::vector<std::string> stale;
    DIR* folder = opendir(NETNS_FOLDER);
    if (!folder) return stale;
    while (dirent* entry = readdir(folder)) {
        const char* name = entry->d_name;
        if (strncmp(name, "qlab", 4) != 0) continue;
        char* end = nullptr;
        // "qlab4321-srv" gives pid 4321 with `end` at the dash. A name without digits after
        // "qlab", or without a dash right after them, is left alone.
        long pid = strtol(name + 4, &end, 10);
        if (end == name + 4 || *end != '-' || pid <= 0) continue;
        // Signal 0 only tests whether the process exists. Just ESRCH proves it gone; EPERM would
        // mean that it runs under another user.
        bool gone = kill(pid_t(pid), 0) != 0 && errno == ESRCH;
        if (gone || pid == long(getpid())) stale.push_back(name);
    }
    closedir(folder);
    return stale;
}

}  // namespace

Lab::Lab() {
    prefix = "qlab" + std::to_string(getpid()) + "-";
    if (geteuid() != 0) {
        skipReason = "it needs root to make network namespaces";
        return;
    }
    ipPath = findTool("ip");
    nftPath = findTool("nft");
    if (ipPath.empty()) skipReason = "the ip tool (iproute2) is not installed";
    else if (nftPath.empty()) skipReason = "the nft tool (nftables) is not installed";
    if (!skipReason.empty()) return;
    // Must come before `build`: leftovers with our own pid have the very names that `ip netns add`
    // is about to use.
    for (const std::string& name : staleNamespaces()) run({ipPath, "netns", "delete", name});
    // After a failed build this clears the `made` flags, so the destructor's second teardown finds
    // nothing to do.
    if (!build()) teardown();
}

Lab::~Lab() { teardown(); }

std::string Lab::namespaceOf(Node node) const { return prefix + NODE_NAME[node]; }

bool Lab::run(std::vector<std::string> argv, std::string* errors) {
    std::string binary = argv.front();
    argv.erase(argv.begin());
    RunResult result = runProgram(binary, argv, COMMAND_TIMEOUT_MS);
    if (result.status == 0) return true;
    std::string text = binary;
    for (const std::string& word : argv) text += " " + word;
    // The message is the full command followed by the tool's error output, or by its status when
    // it printed none.
    text += ": " + (result.errors.empty() ? "status " + std::to_string(result.status) : result.errors);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (errors) *errors = text;
    return false;
}

bool Lab::in(Node node, std::vector<std::string> ipArguments) {
    std::vector<std::string> argv = {ipPath, "-n", namespaceOf(node)};
    argv.insert(argv.end(), ipArguments.begin(), ipArguments.end());
    std::string errors;
    if (run(argv, &errors)) return true;
    // Only the first error is kept, and setting it makes `ready` false.
    if (failure.empty()) failure = errors;
    return false;
}

// The nft command travels as a single argument. Unlike `in`, this leaves `failure` alone: the
// error goes to the caller if asked for, otherwise to stderr.
bool Lab::nft(Node node, const std::string& command, std::string* errors) {
    std::string why;
    if (run({ipPath, "netns", "exec", namespaceOf(node), nftPath, command}, &why)) return true;
    if (errors) *errors = why;
    else fprintf(stderr, "netlab: %s\n", why.c_str());
    return false;
}

bool Lab::build() {
    // Every namespace must exist before the wires are laid, because each veth pair is created with
    // its peer already in the other machine.
    for (int node = 0; node < NODE_COUNT; ++node) {
        std::string errors;
        if (!run({ipPath, "netns", "add", namespaceOf(Node(node))}, &errors)) {
            skipReason = "network namespaces cannot be made here (" + errors + ")";
            return false;
        }
        // Set before any further step, so that teardown also removes a namespace whose setup stops
        // halfway.
        made[node] = true;
        // No IPv6 at all: nothing of it is needed, and it would chatter on every link.
        insideNamespace(namespaceOf(Node(node)), [] {
            // "default" covers the interfaces added later, "all" those already there. The results
            // are ignored because a kernel without IPv6 lacks these files.
            writeFile("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
            writeFile("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
        });
        if (!in(Node(node), {"link", "set", "lo", "up"})) return false;
    }
    for (const Bridge& bridge : BRIDGES) {
        if (!in(bridge.node, {"link", "add", bridge.name, "type", "bridge"}) ||
            !in(bridge.node, {"address", "add", bridge.address, "brd", "+", "dev", bridge.name}) ||
            !in(bridge.node, {"link", "set", bridge.name, "up"}))
            return false;
    }
    for (const Wire& wire : WIRES) {
        // The peer is born inside the inner namespace, so the many "eth0" ends do not collide in
        // the outer one.
        if (!in(wire.outer, {"link", "add", wire.outerEnd, "type", "veth", "peer", "name", wire.innerEnd,
                             "netns", namespaceOf(wire.inner)}))
            return false;
        if (wire.bridge && !in(wire.outer, {"link", "set", wire.outerEnd, "master", wire.bridge}))
            return false;
        if (!in(wire.outer, {"link", "set", wire.outerEnd, "up"}) ||
            !in(wire.inner, {"address", "add", wire.address, "brd", "+", "dev", wire.innerEnd}) ||
            !in(wire.inner, {"link", "set", wire.innerEnd, "up"}))
            return false;
        // Has to follow the address and the link coming up: the kernel refuses a gateway it has no
        // connected route to.
        if (wire.gateway && !in(wire.inner, {"route", "add", "default", "via", wire.gateway}))
            return false;
    }
    // This end is on no bridge, so it carries the address itself and serves as the far machine's
    // gateway.
    if (!in(NODE_INTERNET, {"address", "add", "198.51.100.1/24", "brd", "+", "dev", "far"})) return false;
    for (Node node : ROUTED_TO_FAR) {
        if (!in(node, {"route", "add", "198.51.100.0/24", "via", "203.0.113.1"})) return false;
    }
    for (Node node : FORWARDING) {
        // Stays false when the namespace cannot be entered too, so both failures are reported
        // below.
        bool written = false;
        insideNamespace(namespaceOf(node),
                        [&] { written = writeFile("/proc/sys/net/ipv4/ip_forward", "1"); });
        if (!written) {
            failure = std::string("cannot turn on forwarding in ") + NODE_NAME[node];
            return false;
        }
    }
    for (Node router : ROUTERS) {
        std::string errors;
        // The first nft command doubles as the test of whether nftables works here at all, hence a
        // skip reason and not a failure.
        if (!nft(router, "add table ip lab", &errors)) {
            skipReason = "nftables does not work inside a network namespace (" + errors + ")";
            return false;
        }
        // Only traffic leaving through "wan" gets the router's outside address; traffic within the
        // LAN keeps its own.
        if (!nft(router, "add chain ip lab hide { type nat hook postrouting priority 100; }", &errors) ||
            !nft(router, "add rule ip lab hide oifname \"wan\" masquerade", &errors)) {
            skipReason = "nftables cannot masquerade inside a network namespace (" + errors + ")";
            return false;
        }
        // Starts empty and is filled by `forwardPort`. Being separate from "hide", it can be
        // flushed without losing the masquerading. It hooks in before routing, so the rewritten
        // destination decides where the packet goes.
        if (!nft(router, "add chain ip lab forwards { type nat hook prerouting priority -100; }", &errors)) {
            skipReason = "nftables cannot forward ports inside a network namespace (" + errors + ")";
            return false;
        }
    }
    return true;
}

void Lab::teardown() {
    for (int node = 0; node < NODE_COUNT; ++node) {
        if (!made[node]) continue;
        std::string errors;
        if (!run({ipPath, "netns", "delete", namespaceOf(Node(node))}, &errors))
            fprintf(stderr, "netlab: %s\n", errors.c_str());
        // Cleared even when the deletion failed, so it is not tried twice.
        made[node] = false;
    }
}

bool Lab::forwardPort(Node router, uint16_t port, const char* lanAddress, uint16_t lanPort) {
    return nft(router, "add rule ip lab forwards iifname \"wan\" ip daddr " + std::string(NODE_ADDRESS[router]) +
                           " tcp dport " + std::to_string(port) + " dnat to " + lanAddress + ":" +
                           std::to_string(lanPort));
}

bool Lab::clearPortForwards() {
    bool ok = true;
    // `nft` stands before `&& ok` so that the second router is flushed even if the first one
    // failed.
    for (Node router : ROUTERS) ok = nft(router, "flush chain ip lab forwards") && ok;
    return ok;
}

std::unique_ptr<qt::Server> Lab::startServer(Node node, std::vector<std::string> args) {
    ServerOptions options;
    // `ip netns exec` turns into the program it starts, so the death signal set below stays with
    // the server.
    options.launcher = {ipPath, "netns", "exec", namespaceOf(node)};
    options.args = std::move(args);
    // A test program that dies leaves no server behind in a namespace.
    options.beforeExec = [] { prctl(PR_SET_PDEATHSIG, SIGKILL); };
    return std::make_unique<qt::Server>(std::move(options));
}

// `type` may carry flags such as SOCK_NONBLOCK. The result is -1 both when the namespace cannot be
// entered and when the socket cannot be made.
int Lab::socketIn(Node node, int type) const {
    int fd = -1;
    insideNamespace(namespaceOf(node), [&] { fd = socket(AF_INET, type | SOCK_CLOEXEC, 0); });
    return fd;
}

int Lab::connect(Node from, const std::string& address, uint16_t port, int* error, int timeoutMs) const {
    int failed = 0;
    // Non-blocking, so that `poll` and not the kernel's own long retry time limits the wait.
    int fd = socketIn(from, SOCK_STREAM | SOCK_NONBLOCK);
    if (fd < 0) failed = errno;
    sockaddr_in to = socketAddress(address, port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        failed = errno;
        if (failed == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            // Stands if `poll` reports nothing. Otherwise SO_ERROR replaces it with 0 for a
            // connection or with the real cause, such as ECONNREFUSED.
            failed = ETIMEDOUT;
            if (poll(&p, 1, timeoutMs) == 1) {
                socklen_t length = sizeof failed;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failed, &length) != 0) failed = errno;
            }
        }
    }
    if (failed != 0) {
        if (fd >= 0) ::close(fd);
        if (error) *error = failed;
        return -1;
    }
    // Callers get an ordinary blocking socket.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (error) *error = 0;
    return fd;
}

// Refusal and time-out both give nullptr; a test that must tell them apart uses `connect`.
std::unique_ptr<qt::Client> Lab::client(Node from, const std::string& address, uint16_t port) const {
    int fd = connect(from, address, port);
    if (fd < 0) return nullptr;
    return std::make_unique<qt::Client>(AdoptSocket{fd});
}

int Lab::listen(Node node, uint16_t port) const {
    int fd = socketIn(node, SOCK_STREAM);
    if (fd < 0) return -1;
    int one = 1;
    // Lets a port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any = socketAddress("0.0.0.0", port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int Lab::udp(Node node) const {
    int fd = socketIn(node, SOCK_DGRAM);
    if (fd < 0) return -1;
    int one = 1;
    // Without this the kernel rejects a send to a broadcast address with EACCES.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in any = socketAddress("0.0.0.0", 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int acceptWithin(int listener, int timeoutMs, std::string* peer) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return -1;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    int fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
    // This is the address as the listener sees it: player A1 calling the public server appears as
    // 203.0.113.2.
    if (fd >= 0 && peer) *peer = addressText(from);
    return fd;
}

std::optional<std::string> readLine(int fd, int timeoutMs) {
    std::string line;
    uint64_t deadline = nowMs() + uint64_t(timeoutMs);
    // Reads byte by byte so that whatever follows the line feed stays in the socket for the next
    // reader. A line may hold 4095 characters at most; a longer or unfinished one is dropped.
    for (int bytes = 0; bytes < 4096; ++bytes) {
        uint64_t now = nowMs();
        if (now >= deadline) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        // The check above keeps this wait positive; a negative one would block without limit.
        if (poll(&p, 1, int(deadline - now)) != 1) return std::nullopt;
        char c = 0;
        if (recv(fd, &c, 1, 0) != 1) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
    return std::nullopt;
}

bool sendDatagram(int fd, const std::string& address, uint16_t port, const std::string& bytes) {
    sockaddr_in to = socketAddress(address, port);
    // True means the kernel took the whole datagram, not that it arrived.
    return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           ssize_t(bytes.size());
}

std::optional<Datagram> receiveDatagram(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return std::nullopt;
    char buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    // Zero is a valid result, an empty datagram. One longer than the buffer is cut to 2048 bytes.
    if (n < 0) return std::nullopt;
    return Datagram{addressText(from), ntohs(from.sin_port), std::string(buffer, size_t(n))};
}

}  // namespace qt::lab
