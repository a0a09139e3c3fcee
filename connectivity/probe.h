// Reachability probes of hosts' game ports, and the Steam reverse dial.
#pragma once

#include <sys/select.h>

#include <cstdint>

#include "server/envelope.h"

constexpr int MAX_PROBES = 16;

void requestProbe(int slot, uint64_t delayMs);
void handleReach(int slot);
void addProbeSockets(fd_set* writeSet, fd_set* exceptSet, int& highest);
void runProbeTimers();
void checkProbeCompletions(const fd_set* writeSet, const fd_set* exceptSet);
void freeAllProbes();  // shutdown: closes every probe socket
void handleRelayMessage(int slot, const json& message);
