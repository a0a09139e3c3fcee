// A flood for benchmarks: one line sent over and over on many sockets, the replies
// counted and thrown away.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Sends the line over and over on every socket (non-blocking) as fast as they take it
// until the monotonic clock passes endUs, and throws away whatever comes back, so that
// the server's replies never back up. Counts the reply lines.
inline void floodLines(const std::vector<int>& fds, const std::string& line, uint64_t endUs,
                       std::atomic<uint64_t>& replies) {
    auto nowUs = [] {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
    };
    std::vector<size_t> offset(fds.size(), 0);
    std::vector<pollfd> polls(fds.size());
    for (size_t i = 0; i < fds.size(); ++i) polls[i] = pollfd{fds[i], POLLIN | POLLOUT, 0};
    std::vector<char> sink(65536);
    while (nowUs() < endUs) {
        if (poll(polls.data(), polls.size(), 100) <= 0) continue;
        for (size_t i = 0; i < polls.size(); ++i) {
            if (polls[i].revents & POLLIN) {
                ssize_t n = recv(fds[i], sink.data(), sink.size(), MSG_DONTWAIT);
                for (ssize_t k = 0; k < n; ++k) replies += sink[size_t(k)] == '\n';
            }
            if (polls[i].revents & POLLOUT) {
                ssize_t n = send(fds[i], line.data() + offset[i], line.size() - offset[i], MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) offset[i] = (offset[i] + size_t(n)) % line.size();
            }
        }
    }
}
