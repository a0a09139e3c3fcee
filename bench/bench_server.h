// The server a benchmark measures: the built one, or the binary named by
// QORN_BENCH_SERVER, so that two builds can be measured side by side in one run.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <fcntl.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/harness.h"

inline qt::ServerOptions benchServer(std::vector<std::string> args) {
    qt::ServerOptions options;
    options.args = std::move(args);
    if (const char* binary = getenv("QORN_BENCH_SERVER"); binary && *binary) options.binary = binary;
    return options;
}

inline uint64_t benchNowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

// Sends `bytes` over and over on every socket as fast as they take them until endUs,
// and throws away whatever comes back (counting its lines), so that the server's
// replies never back up.
inline void floodSockets(const std::vector<int>& fds, const std::string& bytes, uint64_t endUs,
                         std::atomic<uint64_t>& replies) {
    std::vector<size_t> offset(fds.size(), 0);
    std::vector<pollfd> polls(fds.size());
    for (size_t i = 0; i < fds.size(); ++i) polls[i] = pollfd{fds[i], POLLIN | POLLOUT, 0};
    char sink[65536];
    while (benchNowUs() < endUs) {
        if (poll(polls.data(), polls.size(), 100) <= 0) continue;
        for (size_t i = 0; i < polls.size(); ++i) {
            if (polls[i].revents & POLLIN) {
                ssize_t n = recv(fds[i], sink, sizeof sink, MSG_DONTWAIT);
                for (ssize_t k = 0; k < n; ++k) replies += sink[k] == '\n';
            }
            if (polls[i].revents & POLLOUT) {
                ssize_t n = send(fds[i], bytes.data() + offset[i], bytes.size() - offset[i], MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) offset[i] = (offset[i] + size_t(n)) % bytes.size();
            }
        }
    }
}

// Opens `count` connections that say hello, from the source address `addressOf(i)`
// gives (nullptr: 127.0.0.1), makes them non-blocking and deals them round into
// `groups.size()` groups, one per flooding thread.
inline void openFlooders(uint16_t port, int count, const std::function<std::string(int)>& addressOf,
                         std::vector<std::unique_ptr<qt::Client>>& clients, std::vector<std::vector<int>>& groups) {
    for (int i = 0; i < count; ++i) {
        std::string address = addressOf ? addressOf(i) : "127.0.0.1";
        clients.push_back(std::make_unique<qt::Client>(port, address.c_str()));
        clients.back()->hello("flood");
        int fd = clients.back()->fd;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        groups[size_t(i) % groups.size()].push_back(fd);
    }
}
