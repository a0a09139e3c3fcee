/*
 * Opens TCP and Unix stream connections, exchanges newline-ended text over them, and finds servers
 * by UDP datagram. A Connection holds the descriptor plus bytes received beyond the last line
 * handed out: connectTo or connectUnix fills it, sendLine and readLine work on it, closeConnection
 * ends it. Waits for readiness go through waitFor against an absolute deadline on the clockMs
 * clock, so a retry or a partial read never restarts the time allowed. discover needs no
 * Connection; it opens and closes a datagram socket of its own.
 */
#include "tools/client_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qc {

// Monotonic, so setting the wall clock cannot stretch or cut a deadline. The value has meaning
// only against another clockMs reading. Nanoseconds are truncated: 12 s and 345678901 ns give
// 12345.
uint64_t clockMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// The same clock with the fraction kept, for durations below a millisecond: 12 s and 345678901 ns
// give 12345.678901.
double clockMsPrecise() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

namespace {

// The comparison comes before the subtraction because both are unsigned: with a deadline of 5000
// and now at 5200, the difference would wrap, and a negative int passed to poll means wait
// forever. Zero still lets poll report what is ready already.
int remainingMs(uint64_t deadlineMs) {
    uint64_t now = clockMs();
    return now >= deadlineMs ? 0 : int(deadlineMs - now);
}

// Waits for one event on one descriptor; EINTR just waits again for the rest.
NetResult waitFor(int fd, short events, uint64_t deadlineMs, std::string& error) {
    for (;;) {
        pollfd p{fd, events, 0};
        int ready = poll(&p, 1, remainingMs(deadlineMs));
        // Ready also covers an error or hang-up on the descriptor, so NET_OK does not promise
        // success; the caller learns that from SO_ERROR or from its next receive.
        if (ready > 0) return NET_OK;
        if (ready == 0) return NET_TIMEOUT;
        if (errno != EINTR) {
            error = strerror(errno);
            return NET_FAILED;
        }
    }
}

}  // namespace

// Dotted addresses are taken as they are, without a lookup. For a name, the first IPv4 result
// wins; `error` is set only on failure.
bool resolveIPv4(const std::string& host, in_addr& out, std::string& error) {
    if (inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
    addrinfo hints{};
    // Restricting the family to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) {
        error = rc != 0 ? gai_strerror(rc) : "no IPv4 address";
        return false;
    }
    out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

NetResult connectTo(const Endpoint& endpoint, int timeoutMs, Connection& out, std::string& error) {
    // Taken before the name lookup, so time spent resolving comes off the wait for the connect.
    uint64_t deadline = clockMs() + uint64_t(timeoutMs);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    if (!resolveIPv4(endpoint.host, address.sin_addr, error)) return NET_FAILED;

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        error = strerror(errno);
        return NET_FAILED;
    }
    // Non-blocking only for the connect, so that an unroutable address costs the
    // time-out and not the system's two minutes.
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (rc != 0 && errno != EINPROGRESS) {
        // The text is taken before close, which may change errno.
        error = strerror(errno);
        ::close(fd);
        return NET_FAILED;
    }
    if (rc != 0) {
        NetResult waited = waitFor(fd, POLLOUT, deadline, error);
        if (waited != NET_OK) {
            ::close(fd);
            return waited;
        }
        // Writable means the connect has finished, not that it worked; a refusal, for instance, is
        // found only in SO_ERROR.
        int soError = 0;
        socklen_t length = sizeof soError;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
        if (soError != 0) {
            error = strerror(soError);
            ::close(fd);
            return NET_FAILED;
        }
    }
    // Blocking mode has to come back: sendLine treats EAGAIN as a failure, so a full send buffer
    // would otherwise break a long send.
    fcntl(fd, F_SETFL, flags);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // pings are tiny
    // `out` is touched only on success. A descriptor it already holds is overwritten, not closed,
    // so close an old connection first. Clearing the buffer keeps leftovers of an earlier
    // connection from being read as this server's first line.
    out.fd = fd;
    out.buffer.clear();
    return NET_OK;
}

NetResult connectUnix(const std::string& path, Connection& out, std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal length is refused too, to leave room for the ending zero byte, which the zeroed struct
    // supplies: Linux has 108 bytes here, so a path may have 107.
    if (path.size() >= sizeof address.sun_path) {
        error = "the path is too long";
        return NET_FAILED;
    }
    memcpy(address.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = strerror(errno);
        return NET_FAILED;
    }
    // A Unix connect does not wait for the far side, except when its backlog is
    // full; non-blocking, that is EAGAIN at once instead of a hang.
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = errno == EAGAIN ? "the server's admin socket is busy" : strerror(errno);
        ::close(fd);
        return NET_FAILED;
    }
    fcntl(fd, F_SETFL, flags);
    out.fd = fd;
    out.buffer.clear();
    return NET_OK;
}

// Safe to repeat, since the descriptor becomes -1 after the first call.
void closeConnection(Connection& connection) {
    if (connection.fd >= 0) ::close(connection.fd);
    connection.fd = -1;
}

// Adds the newline itself and loops because send may take only part: if 4 of 10 bytes go out, the
// next round starts at byte 4. After false, part of the line may already have been sent.
bool sendLine(Connection& connection, const std::string& text) {
    std::string bytes = text + "\n";
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error; without it,
        // SIGPIPE would by default end the process.
        ssize_t n = ::send(connection.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Hands out one line without its newline. The buffer is searched before any waiting, so if
// "a\nb\n" arrives at once, the second call returns "b" without touching the socket. After a
// time-out, a partial line stays buffered for the next call.
NetResult readLine(Connection& connection, uint64_t deadlineMs, std::string& line, std::string& error) {
    for (;;) {
        size_t end = connection.buffer.find('\n');
        if (end != std::string::npos) {
            line = connection.buffer.substr(0, end);
            connection.buffer.erase(0, end + 1);
            return NET_OK;
        }
        // Reached only when the buffer has no newline, so it limits an unfinished line, not
        // several complete ones received together.
        if (connection.buffer.size() > MAX_LINE_BYTES) {
            error = "a reply line longer than 1 MB";
            return NET_FAILED;
        }
        NetResult waited = waitFor(connection.fd, POLLIN, deadlineMs, error);
        if (waited != NET_OK) return waited;
        char chunk[16384];
        ssize_t n = recv(connection.fd, chunk, sizeof chunk, 0);
        if (n == 0) return NET_CLOSED;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // A reset counts as the peer closing, the same as an orderly end of stream.
            if (errno == ECONNRESET) return NET_CLOSED;
            error = strerror(errno);
            return NET_FAILED;
        }
        connection.buffer.append(chunk, size_t(n));
    }
}

// An empty result means either that no interface qualifies or that the list could not be read.
std::vector<in_addr> broadcastAddresses() {
    std::vector<in_addr> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        // The flag must be tested as well as the pointer: on Linux the field shares storage with
        // the peer address of point-to-point links.
        if (!(entry->ifa_flags & IFF_BROADCAST) || !entry->ifa_broadaddr) continue;
        in_addr address = reinterpret_cast<sockaddr_in*>(entry->ifa_broadaddr)->sin_addr;
        bool seen = std::any_of(found.begin(), found.end(),
                                [&](const in_addr& a) { return a.s_addr == address.s_addr; });
        // Two interfaces on one subnet share a broadcast address; listing it once avoids asking
        // the same hosts twice.
        if (!seen) found.push_back(address);
    }
    freeifaddrs(list);
    return found;
}

NetResult discover(const std::vector<sockaddr_in>& targets, int timeoutMs,
                   std::vector<DiscoveryAnswer>& answers, std::string& error) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        error = strerror(errno);
        return NET_FAILED;
    }
    int one = 1;
    // Without this option the system refuses sends to a broadcast address.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    size_t sent = 0;
    for (const sockaddr_in& target : targets) {
        ssize_t n = sendto(fd, DISCOVERY_REQUEST, strlen(DISCOVERY_REQUEST), 0,
                           reinterpret_cast<const sockaddr*>(&target), sizeof target);
        if (n >= 0) {
            ++sent;
        } else {
            error = strerror(errno);
        }
    }
    // One successful send is enough to go on listening; the errors of the other targets are then
    // dropped.
    if (sent == 0) {
        ::close(fd);
        return NET_FAILED;
    }
    error.clear();

    uint64_t deadline = clockMs() + uint64_t(timeoutMs);
    // Bounded by the deadline and by a count, so a flood of stray datagrams cannot
    // keep us listening.
    for (int datagrams = 0; datagrams < 4096; ++datagrams) {
        NetResult waited = waitFor(fd, POLLIN, deadline, error);
        // The normal end of listening, so NET_OK with no answers means that nobody replied.
        if (waited == NET_TIMEOUT) break;
        if (waited != NET_OK) {
            ::close(fd);
            return waited;
        }
        char buffer[65536];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) continue;  // a refused send to one target shows up here; others may still answer
        DiscoveryAnswer answer;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        answer.from = text;
        answer.text.assign(buffer, size_t(n));
        // With exceptions off, malformed text yields a discarded value, which is not an object and
        // is skipped below like other stray datagrams.
        answer.reply = json::parse(answer.text, nullptr, false);
        if (!answer.reply.is_object() || textOf(answer.reply, "t") != "here") continue;
        // Compared by address without the port, so a host that replies twice is listed once, with
        // its first answer. Entries already in `answers` count too, as the list is not cleared
        // here.
        bool seen = std::any_of(answers.begin(), answers.end(),
                                [&](const DiscoveryAnswer& a) { return a.from == answer.from; });
        if (!seen) answers.push_back(std::move(answer));
    }
    ::close(fd);
    return NET_OK;
}

}  // namespace qc
