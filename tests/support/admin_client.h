// An admin socket client for the tests: one request, one reply, every wait bounded.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/harness.h"

namespace qt {

// Owns the socket it opens and closes it when destroyed. A failed connect leaves fd at -1, so
// send() fails and line() gives its time-out marker at once instead of waiting.
struct Admin {
    int fd = -1;
    std::string buffer;

    explicit Admin(const std::string& path) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Admin() {
        if (fd >= 0) ::close(fd);
    }
    bool send(const std::string& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // Looks in buffer before touching the socket, since one recv can bring several lines; what
    // follows the first line feed stays for the next call. Failure is reported as a marker text in
    // angle brackets, never as an exception.
    std::string line(int timeoutMs = 3000) {
        uint64_t deadline = qt::nowMs() + uint64_t(timeoutMs);
        for (;;) {
            size_t at = buffer.find('\n');
            if (at != std::string::npos) {
                std::string text = buffer.substr(0, at);
                buffer.erase(0, at + 1);
                return text;
            }
            uint64_t now = qt::nowMs();
            if (fd < 0 || now >= deadline) return "<nothing>";
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, int(deadline - now)) <= 0) continue;
            char chunk[65536];
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return "<closed>";
            buffer.append(chunk, size_t(n));
        }
    }
    // The parser runs with exceptions off, so a marker from line() or a malformed reply comes back
    // as a discarded value, which the caller can test with is_discarded().
    json ask(const json& request) {
        send(request.dump() + "\n");
        return json::parse(line(), nullptr, false);
    }
};

}  // namespace qt
