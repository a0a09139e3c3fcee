// The relay carrier: tokens, the pipe handshake, carrying bytes within the budget.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/json_name.h"

constexpr int64_t RELAY_BUDGET_CAP = 3145728;      // a fresh room's burst and the refill ceiling
constexpr uint32_t PIPE_QUEUE_LIMIT = 262143;      // an end is read only while its partner holds <= this
constexpr int PIPE_READ_SIZE = 16384;              // most bytes one read of a linked end takes
constexpr int MAX_JOINER_PIPES = 8;                // joiner's ends one room may have at once
constexpr uint64_t HOST_ANSWER_TIMEOUT = 15000;    // ms a joiner's end waits for the host's end
// Most bytes an end's queue can hold: a read is let through at the limit and adds a
// whole read on top.
constexpr size_t PIPE_QUEUE_CAPACITY = size_t(PIPE_QUEUE_LIMIT) + size_t(PIPE_READ_SIZE);
constexpr size_t RELAY_TOKEN_LENGTH = 16;

void startRelayRoom(int room, int host);
void newRelayToken(int index);
void handlePipe(int index, const json& message);
// The IoEvents a linked end asks for this turn, and serving it by what is ready.
uint32_t pipeWants(int index);
void servePipeEnd(int index, uint32_t ready);
bool pipeWantsRead(int index);
void refillRelayBudgets(uint64_t now);
void expireWaitingPipes(uint64_t now);
void flushPipeOutput(int index);
void readPipe(int index);
void closePipePartner(int index);
void endRelayMembership(int room, int leaver);

// The budget after `elapsedMs` of refill at `relayKbps` KB/s: relayKbps x 1024 bytes a
// second, the remainder of each refill dropped, never above RELAY_BUDGET_CAP. A
// negative rate refills nothing. Free of overflow for every input.
int64_t refilledBudget(int64_t budget, uint64_t elapsedMs, int32_t relayKbps);
