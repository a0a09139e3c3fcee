// What the core tables put in a snapshot (server/snapshot.h), in their order. Each
// module's visit sits beside the state it reads, in its own .cpp; this lists them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "server/snapshot.h"

// Read before openLoop: once committed, the core stands as at a start just before the
// loop opens, and openLoop watches the listener taken over (unless its pause for lack of
// descriptors still runs); the first turn's look at the whole table registers every
// slot. What the process owns rather than its tables (the spare descriptor, the limit
// on players' descriptors: prepareDescriptors) is the new process's to make.
std::span<const SnapshotSection> coreSnapshotSections();

// The most any slot's queue holds: a linked pipe end's (PIPE_QUEUE_CAPACITY,
// connectivity/relay.h: its limit and one read let through on top), beside which a
// connection's OUTPUT_QUEUE_LIMIT is small.
constexpr size_t SLOT_QUEUE_SNAPSHOT_BOUND = 262143 + 16384;


// ---- each module's part (defined beside its state) ---------------------------------
// save writes the live state; stage reads into a copy of the module's own, touching
// nothing live; commit puts the copy in place; discard drops it.

// server/slots.cpp: every slot, the serial counter, the reap mark
void saveSlotTable(SnapshotWriter& io);
void stageSlotTable(SnapshotReader& io);
void commitSlotTable();
void discardSlotTable();
// server/request_budget.cpp: per slot and per address
void saveRequestBudgets(SnapshotWriter& io);
void stageRequestBudgets(SnapshotReader& io);
void commitRequestBudgets();
void discardRequestBudgets();
// server/console_limits.cpp: error windows, the per-address line table
void saveConsoleLimits(SnapshotWriter& io);
void stageConsoleLimits(SnapshotReader& io);
void commitConsoleLimits();
void discardConsoleLimits();
// server/console.cpp: the budget of lines about peers
void saveConsoleBudget(SnapshotWriter& io);
void stageConsoleBudget(SnapshotReader& io);
void commitConsoleBudget();
void discardConsoleBudget();
// server/accept.cpp: refusal tally, shortage, held lines, paused listeners
void saveAcceptState(SnapshotWriter& io);
void stageAcceptState(SnapshotReader& io);
void commitAcceptState();
void discardAcceptState();
// server/event_loop.cpp: the lobby slots due, in their order
void saveLobbyOrder(SnapshotWriter& io);
void stageLobbyOrder(SnapshotReader& io);
void commitLobbyOrder();
void discardLobbyOrder();
// server/envelope.cpp: the latest state message written to each slot
void saveLatestSent(SnapshotWriter& io);
void stageLatestSent(SnapshotReader& io);
void commitLatestSent();
void discardLatestSent();
// server/metrics.cpp: the core counters
void saveCoreMetrics(SnapshotWriter& io);
void stageCoreMetrics(SnapshotReader& io);
void commitCoreMetrics();
void discardCoreMetrics();
// server/config.cpp: the listener, the discovery socket, the port
void saveProcessSockets(SnapshotWriter& io);
void stageProcessSockets(SnapshotReader& io);
void commitProcessSockets();
void discardProcessSockets();
