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

// Address n of a block: 127.<block>.<n / 250>.<n % 250 + 1>, so that blocks never meet.
inline std::string benchAddress(int block, int n) {
    return "127." + std::to_string(block) + "." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}

// Closes with a reset instead of a TIME_WAIT: the phases open thousands of connections
// a second, and TIME_WAIT entries would pile up on the loopback ports other programs use.
inline void closeAbruptly(qt::Client& client) {
    linger reset{1, 0};
    if (client.fd >= 0) setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    client.close();
}

inline bool welcomed(const std::string& line) { return line.find("\"t\":\"welcome\"") != std::string::npos; }

// A connection from `source` that said hello and was welcomed, or nullptr.
inline std::unique_ptr<qt::Client> greetedFrom(uint16_t port, const std::string& source, const std::string& name) {
    auto client = std::make_unique<qt::Client>(port, source.c_str());
    if (!client->connected() || !welcomed(client->hello(name))) return nullptr;
    return client;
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
