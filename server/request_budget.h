// Request budget: what one connection's lines may cost the loop. Each line draws on a
// token bucket counted in bytes of work: its own bytes, a fixed part for the turn it
// takes, and the room list when its reply carries one (a list costs about 34 KB with
// 64 rooms, a ping about 270 bytes, a chunk its line). A line is handled while the
// budget is not below zero and may take it below; a connection in debt is not read,
// and its lines wait, until the refill has paid the debt back. Nothing is dropped and
// nothing is said: TCP slows the peer down. The rules are pure functions with the
// clock passed in; the server's records and hooks come last.
#pragma once

#include <cstddef>
#include <cstdint>

// A mod's normal traffic never meets these: hello with its welcome (at most 36 KB), a
// burst of lists and a join at once, a list every second or two and a ping a second
// take a few per cent of the rate. A chunk that an upload in progress takes weighs
// UPLOAD_CHUNK_WEIGHT alone: its bytes are bounded by the upload's own limits (32 MB
// an upload, 12 uploads an hour per address, the store's share), and the loop's lines
// per turn keep it from holding the turn, so an upload runs at full speed (up to about
// 340 MB/s of file data in 2600-byte chunks) while a flood of refused chunks weighs
// its bytes.
constexpr int64_t REQUEST_BUDGET_BURST = 524288;   // bytes of work at once; a fresh connection's budget
constexpr int64_t REQUEST_BUDGET_RATE = 4194304;   // bytes of work per second, refilled
constexpr uint64_t REQUEST_WEIGHT = 256;           // every line's own part, beyond its bytes
constexpr uint64_t UPLOAD_CHUNK_WEIGHT = 32;       // a chunk its upload took, whatever its size
// Each address also keeps the least any of its connections had left (refilled at the
// same rate), and a new connection of it starts with that, not a fresh burst: closing
// and reconnecting buys nothing, and friends behind one router keep their own budgets.
constexpr int BUDGET_ADDRESSES = 512;              // addresses below the burst remembered at once

// ---- the rules ----------------------------------------------------------------

// The weight of one line of `lineBytes` whose reply carried `listBytes` of room list.
uint64_t requestWeight(size_t lineBytes, size_t listBytes);
// The budget after `elapsedMs` of refill at REQUEST_BUDGET_RATE, the remainder of a
// refill dropped, never above REQUEST_BUDGET_BURST. Free of overflow for every input.
int64_t refilledRequestBudget(int64_t budget, uint64_t elapsedMs);
// Milliseconds of refill until a budget is at zero again (0 when it is not below),
// rounded up; free of overflow for every input.
uint64_t msUntilRepaid(int64_t budget);

// What a new connection starts with when its address has `addressLeftNow` left.
int64_t startingRequestBudget(int64_t addressLeftNow);

// ---- the server's records and hooks -----------------------------------------------

// Refills slot `index`'s budget to `nowMs`; true while it is below zero (do not read).
bool requestBudgetSpent(int index, uint64_t nowMs);
// Takes one handled line's weight from slot `index`'s budget.
void chargeRequest(int index, uint64_t weight, uint64_t nowMs);
// The wait until the first connection in debt may be read again; -1 when none is.
int requestBudgetWaitMs(uint64_t nowMs);
// Forgets every record (tests, harnesses).
void resetRequestBudgets();
