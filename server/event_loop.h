// The single readiness loop: sets, wait, timers, then bounded I/O per turn.
#pragma once

#include <string_view>

constexpr int WAIT_TIMEOUT_MS = 100;
constexpr int RECV_CHUNK = 2048;

void runEventLoop();
void readConnection(int index);
void processLine(int index, std::string_view text);
