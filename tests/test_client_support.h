// Runs the qorn_client binary to completion and keeps what it printed on each
// stream; shared by the client's test files. Every wait is bounded.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace qt {

// Runs the client as a child process with its two output streams on separate pipes, reads both
// side by side until they end or the time is up, then collects the exit status. The result starts
// as a failure, so a pipe that cannot be made or a child that has to be killed leaves the status
// at -1, with whatever output had arrived by then.
struct ClientRun {
    int status = -1;  // exit status; -1 when it did not end in time or died by a signal
    std::string out;  // standard output
    std::string err;  // standard error
};

inline ClientRun runClient(const std::vector<std::string>& args, int timeoutMs = 10000) {
    ClientRun run;
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0) return run;
    if (pipe(errPipe) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return run;
    }
    pid_t child = fork();
    if (child == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        ::close(errPipe[0]);
        ::close(errPipe[1]);
        std::vector<std::string> all = {QORN_CLIENT_PATH};
        all.insert(all.end(), args.begin(), args.end());
        // These pointers lead into the strings of the list above, which must not change before the
        // exec.
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when the exec fails; the caller then sees status 127. Plain exit would run
        // the parent's exit handlers and flush its copied stdio buffers a second time.
        _exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // The parent's write ends are closed by now; while it held one, the reads below could never
    // see end of file and each run would last until the deadline.
    uint64_t deadline = nowMs() + uint64_t(timeoutMs);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    for (uint64_t now = nowMs(); open > 0 && now < deadline; now = nowMs()) {
        if (poll(fds, 2, int(deadline - now)) <= 0) continue;
        // Both pipes are drained in the same loop because a child blocked on a full pipe would
        // never finish the other stream.
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char chunk[4096];
            ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, size_t(n));
            } else {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the finished stream no longer wakes the loop
                // while the other is still read.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& p : fds)
        if (p.fd >= 0) ::close(p.fd);
    int status = 0;
    // Up to 300 waits of 10 ms give the child about 3 seconds more to exit after its output ends
    // or the deadline passes.
    for (int i = 0; i < 300; ++i) {
        if (waitpid(child, &status, WNOHANG) == child) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return run;
        }
        usleep(10000);
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return run;
}

inline std::string serverArg(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace qt
