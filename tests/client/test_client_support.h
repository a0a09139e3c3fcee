// Runs the qorn_client binary to completion and keeps what it printed on each
// stream; shared by the client's test files. Every wait is bounded.
#pragma once

#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace qt {

struct ClientRun {
    int status = -1;  // exit status; -1 when it did not end in time or died by a signal
    std::string out;  // standard output
    std::string err;  // standard error
};

inline ClientRun runClient(const std::vector<std::string>& args, int timeoutMs = 10000) {
    RunResult run = runProgram(QORN_CLIENT_PATH, args, timeoutMs);
    return ClientRun{run.status, run.output, run.errors};
}

inline std::string serverArg(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace qt
