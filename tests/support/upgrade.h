// Helpers shared by the upgrade test, the network lab and the handover benchmark: a
// relayed game that streams both ways on a thread of its own and can be held at a
// point, an upload's chunks, a scrape of the metrics endpoint, and waiting for a
// process that is not the harness's own child.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace up {

inline std::string patterned(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return bytes;
}

inline bool sendAll(int fd, std::string_view bytes, int timeoutMs = 20000) {
    uint64_t deadline = qt::nowMs() + uint64_t(timeoutMs);
    for (size_t done = 0; done < bytes.size();) {
        uint64_t now = qt::nowMs();
        if (now >= deadline) return false;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, int(deadline - now)) <= 0) continue;
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) done += size_t(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    return true;
}

// The bytes as logchunk lines of at most `piece` bytes each, sent whole.
inline bool sendChunks(qt::Client& client, std::string_view bytes, size_t piece) {
    std::string lines;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        lines += R"({"t":"logchunk","d":")";
        lines += qt::base64Encode(bytes.substr(at, piece));
        lines += "\"}\n";
    }
    return sendAll(client.fd, lines, 60000);
}

inline int connectTcp(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes, at most timeoutMs.
inline std::string readAll(int fd, int timeoutMs) {
    std::string all;
    uint64_t deadline = qt::nowMs() + uint64_t(timeoutMs);
    char chunk[65536];
    for (int reads = 0; reads < 100000; ++reads) {
        uint64_t now = qt::nowMs();
        if (now >= deadline) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(deadline - now)) <= 0) continue;
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        all.append(chunk, size_t(n));
    }
    return all;
}

// One scrape of the metrics endpoint on a fresh connection: the whole response.
inline std::string scrape(uint16_t port, int timeoutMs) {
    int fd = connectTcp(port);
    if (fd < 0) return {};
    std::string response;
    if (sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", timeoutMs)) response = readAll(fd, timeoutMs);
    close(fd);
    return response;
}

// Waits for a process that is this one's child, or was reparented to it (a subreaper).
inline bool waitExit(pid_t pid, int& status, int timeoutMs) {
    uint64_t deadline = qt::nowMs() + uint64_t(timeoutMs);
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return false;
        if (qt::nowMs() >= deadline) return false;
        usleep(2000);
    }
}

// A relayed game: `a` sends `aSends` to `b` and `b` sends `bSends` to `a` at once, on a
// thread of its own. Each side sends its first `holdAt` bytes, then waits for resume().
// The longest time either side waited for bytes while some were still to come is kept.
struct Stream {
    Stream(qt::Client& a, qt::Client& b, const std::string& aSends, const std::string& bSends, size_t holdAt)
        : a(a), b(b), aSends(aSends), bSends(bSends), holdAt(holdAt) {}
    ~Stream() {
        resumed = true;
        stopped = true;
        if (thread.joinable()) thread.join();
    }

    qt::Client& a;
    qt::Client& b;
    const std::string& aSends;
    const std::string& bSends;
    size_t holdAt;
    std::string aReceived, bReceived;  // what a and b received, once finish() returned
    std::string& joinerReceived = aReceived;
    std::string& hostReceived = bReceived;
    std::atomic<size_t> aCount{0}, bCount{0};
    std::atomic<bool> resumed{false}, stopped{false}, failed{false}, done{false};
    std::atomic<int> longestGapMs{0};
    std::thread thread;

    void start() {
        thread = std::thread([this] { run(60000); });
    }
    // True once both sides received the first holdAt bytes.
    bool waitPaused(int timeoutMs) {
        uint64_t deadline = qt::nowMs() + uint64_t(timeoutMs);
        while (aCount < std::min(holdAt, bSends.size()) || bCount < std::min(holdAt, aSends.size())) {
            if (failed || qt::nowMs() >= deadline) return false;
            usleep(1000);
        }
        return true;
    }
    void resume() { resumed = true; }
    // True when every byte arrived within the time.
    bool finish(int timeoutMs) {
        uint64_t deadline = qt::nowMs() + uint64_t(timeoutMs);
        while (!done && !failed && qt::nowMs() < deadline) usleep(1000);
        stopped = true;
        if (thread.joinable()) thread.join();
        return done && !failed;
    }

private:
    void run(int timeoutMs) {
        aReceived = a.pending();
        bReceived = b.pending();
        fcntl(a.fd, F_SETFL, fcntl(a.fd, F_GETFL) | O_NONBLOCK);
        fcntl(b.fd, F_SETFL, fcntl(b.fd, F_GETFL) | O_NONBLOCK);
        size_t aSent = 0, bSent = 0;
        std::vector<char> chunk(1 << 16);
        uint64_t deadline = qt::nowMs() + uint64_t(timeoutMs);
        uint64_t lastReceived = qt::nowMs();
        while (!stopped && (aReceived.size() < bSends.size() || bReceived.size() < aSends.size())) {
            uint64_t now = qt::nowMs();
            if (now >= deadline) {
                failed = true;
                return;
            }
            size_t limit = resumed ? SIZE_MAX : holdAt;
            size_t aMay = std::min(aSends.size(), limit), bMay = std::min(bSends.size(), limit);
            pollfd p[2] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
            if (aSent < aMay) p[0].events |= POLLOUT;
            if (bSent < bMay) p[1].events |= POLLOUT;
            int ready = poll(p, 2, 5);
            // Gaps count only while the senders are not held.
            bool waiting = resumed || aReceived.size() < std::min(holdAt, bSends.size()) ||
                           bReceived.size() < std::min(holdAt, aSends.size());
            if (ready <= 0) {
                if (!waiting) lastReceived = qt::nowMs();
                continue;
            }
            struct Side {
                int fd;
                short revents;
                const std::string& out;
                size_t may;
                size_t& sent;
                std::string& in;
                std::atomic<size_t>& count;
            };
            Side sides[2] = {{a.fd, p[0].revents, aSends, aMay, aSent, aReceived, aCount},
                             {b.fd, p[1].revents, bSends, bMay, bSent, bReceived, bCount}};
            for (Side& side : sides) {
                if ((side.revents & POLLOUT) && side.sent < side.may) {
                    ssize_t n = ::send(side.fd, side.out.data() + side.sent, side.may - side.sent, MSG_NOSIGNAL);
                    if (n > 0) side.sent += size_t(n);
                    else if (n < 0 && errno != EAGAIN) {
                        failed = true;
                        return;
                    }
                }
                if (side.revents & (POLLIN | POLLHUP | POLLERR)) {
                    ssize_t n = ::recv(side.fd, chunk.data(), chunk.size(), 0);
                    if (n > 0) {
                        side.in.append(chunk.data(), size_t(n));
                        side.count = side.in.size();
                        uint64_t at = qt::nowMs();
                        if (waiting) longestGapMs = std::max(longestGapMs.load(), int(at - lastReceived));
                        lastReceived = at;
                    } else if (n == 0 || errno != EAGAIN) {
                        failed = true;
                        return;
                    }
                }
            }
        }
        done = aReceived.size() >= bSends.size() && bReceived.size() >= aSends.size();
    }
};

}  // namespace up
