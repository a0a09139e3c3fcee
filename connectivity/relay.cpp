#include "connectivity/relay.h"

// Placeholder until the relay carrier lands: no pipe ever exists.
uint32_t pipeIdCounter = 0;
void startRelayRoom(int, int) {}
void newRelayToken(int) {}
void handlePipe(int, const json&) {}
bool pipeWantsRead(int) { return false; }
void refillRelayBudgets(uint64_t) {}
void expireWaitingPipes(uint64_t) {}
void flushPipeOutput(int) {}
void readPipe(int) {}
void closePipePartner(int) {}
void endRelayMembership(int, int) {}
