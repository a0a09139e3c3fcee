// Fair shares of the slot table: how many connections one address may hold, which
// connection makes room for a newcomer when every slot is taken, and the deadline for
// a first "hello" or "pipe". The rules are pure functions over records passed in, with
// the clock passed in; the server's own records and the calls its paths make come last.
#pragma once

#include <cstdint>

struct ClientSlot;

constexpr uint64_t GREETING_DEADLINE_MS = 10000;      // hello or pipe within this
constexpr int SHARED_ADDRESS_SLOTS = 2;               // an address past this may make room

// ---- Connections per address -------------------------------------------------

// Slots in use, relay pipe ends included, whose peer address is `address`.
int slotsHeldBy(const ClientSlot* table, int count, const char* address);
// A cap of 0 or less means no limit.
bool mayConnect(int held, int32_t cap);

// ---- Making room when every slot is taken ---------------------------------------

// The slot a newcomer from `address` takes when none is free, or -1 (it is told the
// server is full). First the connection that has said neither hello nor pipe for the
// longest, from any address. Else, when the newcomer's address holds fewer than
// SHARED_ADDRESS_SLOTS connections, an idle lobby connection (greeted, in no room, not
// uploading, not a pipe end) of the address that holds the most connections, if it
// holds more than SHARED_ADDRESS_SLOTS; the one heard from longest ago goes. A server
// full of one player per address gives nobody up. Two scans of the table and a count
// per candidate (at most 160 x 160 comparisons), only when the server is full.
int slotToGiveUp(const ClientSlot* table, int count, const char* address);

// ---- Greeting deadline --------------------------------------------------------

// True for an ordinary connection that has said neither hello nor pipe in time.
// Greeted connections and pipe ends are never timed out here.
bool greetingOverdue(const ClientSlot& slot, uint64_t acceptedMs, uint64_t nowMs);

// ---- The server's records and hooks -----------------------------------------------

bool addressMayConnect(const char* address);  // accept: under --max-per-address
int makeRoomFor(const char* address);         // accept, all slots taken: a freed slot or -1
void noteAccepted(int index);                 // accept: starts the greeting deadline
void closeSilentConnections(uint64_t nowMs);  // loop timer
void resetFairShares();                       // forgets every record (tests, harnesses)
