// Loopback stand-ins for a host's game port, shared by the probe tests: one that
// accepts, one that refuses, one that silently drops connection attempts.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "tests/support/harness.h"

namespace probe_peers {

inline int boundSocket(uint16_t& port) { return qt::bindLoopback(port); }

inline int connectNonBlocking(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return fd;
}

// A game port that is open: the kernel completes the handshake.
struct OpenPort {
    uint16_t port = 0;
    int fd = boundSocket(port);
    OpenPort() { listen(fd, 16); }
    ~OpenPort() { close(fd); }
};

// Bound but not listening: every attempt is refused at once.
struct RefusingPort {
    uint16_t port = 0;
    int fd = boundSocket(port);
    ~RefusingPort() { close(fd); }
};

// A listener whose accept queue is full: the kernel drops further handshakes, so
// an attempt neither connects nor fails, the way a firewall that drops packets acts.
struct DroppingPort {
    uint16_t port = 0;
    int fd = boundSocket(port);
    std::vector<int> fillers;
    DroppingPort() {
        listen(fd, 0);
        for (int i = 0; i < 2; ++i) fillers.push_back(connectNonBlocking(port));
        usleep(100000);
    }
    ~DroppingPort() {
        for (int filler : fillers) close(filler);
        close(fd);
    }
    // True when a fresh attempt is still pending after the time.
    bool drops(int ms) {
        int fd = connectNonBlocking(port);
        pollfd p{fd, POLLOUT, 0};
        bool pending = poll(&p, 1, ms) == 0;
        close(fd);
        return pending;
    }
};

}  // namespace probe_peers
