// The server a benchmark measures: the built one, or the binary named by
// QORN_BENCH_SERVER, so that two builds can be measured side by side in one run.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/harness.h"

inline qt::ServerOptions benchServer(std::vector<std::string> args) {
    qt::ServerOptions options;
    options.args = std::move(args);
    if (const char* binary = getenv("QORN_BENCH_SERVER"); binary && *binary) options.binary = binary;
    return options;
}
