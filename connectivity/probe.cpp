#include "connectivity/probe.h"

// Placeholder until the probe lands: no probe is ever queued.
void requestProbe(int, uint64_t) {}
void handleReach(int) {}
void addProbeSockets(fd_set*, fd_set*, int&) {}
void runProbeTimers() {}
void checkProbeCompletions(const fd_set*, const fd_set*) {}
void freeAllProbes() {}
void handleRelayMessage(int, const json&) {}
