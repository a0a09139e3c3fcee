// Fair shares of the slot table: how many connections one address may hold, which
// connection makes room for a newcomer when every slot is taken, and the deadline for
// a first "hello" or "pipe". The rules are pure functions over records passed in, with
// the clock passed in; the server's own records and the calls its paths make come last.
#pragma once

#include <cstdint>

struct ClientSlot;
struct SnapshotReader;
struct SnapshotWriter;

constexpr uint64_t GREETING_DEADLINE_MS = 10000;      // hello or pipe within this
constexpr int SHARED_ADDRESS_SLOTS = 2;               // an address past this may make room

// ---- Connections per address -------------------------------------------------

// Slots in use, relay pipe ends included, whose peer address is `address`.
int slotsHeldBy(const ClientSlot* table, int count, const char* address);
// A cap of 0 or less means no limit.
bool mayConnect(int held, int32_t cap);

// ---- Making room when every slot is taken ---------------------------------------

// A connection is not made room for in its first seconds, unless nothing else can give
// way; one that took its place by making room keeps it until its greeting deadline. A
// connection whose address lost one (made room for, or ended without a hello) within
// RECONNECT_MEMORY_MS has neither: reconnecting gains nothing.
constexpr uint64_t YOUNG_CONNECTION_MS = 2000;
constexpr uint64_t RECONNECT_MEMORY_MS = GREETING_DEADLINE_MS;
constexpr int LOSS_RECORDS = 512;  // addresses whose latest loss is remembered at once

// What making room knows of each slot's occupant, beside the slot itself.
struct AcceptRecord {
    int32_t serial = 0;       // occupant this record is about
    uint32_t address = 0;     // its IPv4 address, host order
    uint64_t acceptedMs = 0;  // when it was accepted
    bool madeRoom = false;    // it took its place by making room
    bool shielded = false;    // its address had lost none within RECONNECT_MEMORY_MS
};

// The slot a newcomer from `address` takes when none is free, or -1 (it is told the
// server is full). In order, each from the address that holds the most connections:
//   1. a connection that has said neither hello nor pipe, the oldest first;
//   2. when the newcomer's address holds fewer than SHARED_ADDRESS_SLOTS, an idle lobby
//      connection (greeted, in no room, not uploading) of an address holding more than
//      SHARED_ADDRESS_SLOTS, the one heard from longest ago first;
//   3. the same two among connections in their first YOUNG_CONNECTION_MS.
// Never one that made room and is within its greeting deadline while shielded, nor a
// pipe end, a member of a room or an upload. A server full of one player per address
// gives nobody up. `records` and `engaged` (in a room or uploading) run beside
// `table`; a slot whose record is not its occupant's is never chosen. One count per
// address and a pass per tier, only when the server is full.
int slotToGiveUp(const ClientSlot* table, const bool* engaged, const AcceptRecord* records, int count,
                 uint32_t address, uint64_t nowMs);

// Each address's latest loss, a fixed table: the oldest loss gives way.
struct LossRecord {
    uint32_t address = 0;
    uint64_t lostMs = 0;  // 0: free
};
struct LossTable {
    LossRecord records[LOSS_RECORDS];
};
void noteLoss(LossTable& table, uint32_t address, uint64_t nowMs);
// True when `address` lost no connection within RECONNECT_MEMORY_MS before `nowMs`.
bool shieldedAddress(const LossTable& table, uint32_t address, uint64_t nowMs);

// ---- Greeting deadline --------------------------------------------------------

// True for an ordinary connection that has said neither hello nor pipe in time.
// Greeted connections and pipe ends are never timed out here.
bool greetingOverdue(const ClientSlot& slot, uint64_t acceptedMs, uint64_t nowMs);

// ---- The server's records and hooks -----------------------------------------------

bool addressMayConnect(const char* address);  // accept: under --max-per-address
int makeRoomFor(const char* address);         // accept, all slots taken: a freed slot or -1
void noteAccepted(int index);                 // accept: starts the greeting deadline
void noteReleased(int index);                 // disconnect: a silent end is a loss of its address
void closeSilentConnections(uint64_t nowMs);  // loop timer
void resetFairShares();                       // forgets every record (tests, harnesses)

// The records above in a snapshot (server/snapshot.h), staged apart from the live ones.
void saveFairShares(SnapshotWriter& io);
void stageFairShares(SnapshotReader& io);
void commitFairShares();
void discardFairShares();
