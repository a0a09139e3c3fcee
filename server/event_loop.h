// The single readiness loop: clock, timers, wait, then each ready descriptor served
// once. Connections are served by their kind; any other descriptor (probe sockets,
// and whatever a module adds) is watched with a handler in the poller
// (server/poller.h).
#pragma once

#include <cstdint>

#include "server/poller.h"

constexpr int WAIT_TIMEOUT_MS = 100;

// ---- one turn, for the loop and the connection fuzz harness ----
// The process runs openLoop, runTurn until the stop flag or a failed wait, closeLoop
// (runEventLoop, wiring/turn.h).
bool openLoop();
// Clock, timers, a wait of at most waitMs, serving: the ready count (one more when
// lobby work is left for the next turn), or -1 when the wait failed (0 after a signal).
int runTurn(int waitMs);
void closeLoop();
// The timers, and a linked pipe end's wants and service, are the wiring's: server/hooks.h.
// Slot `index`'s wants are looked at again before the next wait (a change that time
// alone makes is found within a millisecond without it).
void slotWantsChanged(int index);
// The clock of the turn being served, in ms: read as the turn begins, after its wait
// and as the lobby's slice goes, so a turn reads the clock about once per connection
// it serves rather than at every step. Outside a turn, the clock itself.
uint64_t turnClockMs();

// For tests: serving what a wait would report for a watch (server/poller.h, watchToken).
void serveWatchToken(uint64_t token, uint32_t ready);
