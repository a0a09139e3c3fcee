// The relay carrier: tokens, the pipe handshake, carrying bytes within the budget.
#pragma once

#include <cstdint>

#include "server/envelope.h"

constexpr int64_t RELAY_BUDGET_CAP = 3145728;
constexpr uint32_t PIPE_QUEUE_LIMIT = 262143;
constexpr int PIPE_READ_SIZE = 16384;
constexpr int MAX_JOINER_PIPES = 8;
constexpr uint64_t HOST_ANSWER_TIMEOUT = 15000;

extern uint32_t pipeIdCounter;

void startRelayRoom(int room, int host);
void newRelayToken(int slot);
void handlePipe(int slot, const json& message);
bool pipeWantsRead(int slot);
void refillRelayBudgets(uint64_t now);
void expireWaitingPipes(uint64_t now);
void flushPipeOutput(int slot);
void readPipe(int slot);
void closePipePartner(int slot);
void endRelayMembership(int room, int leaver);
