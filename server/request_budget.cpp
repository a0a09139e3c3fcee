#include "server/request_budget.h"

#include <arpa/inet.h>

#include <climits>
#include <cstdint>
#include <memory>

#include "server/config.h"
#include "server/core_snapshot.h"
#include "server/slots.h"

uint64_t requestWeight(size_t lineBytes, size_t listBytes) {
    return uint64_t(lineBytes) + REQUEST_WEIGHT + uint64_t(listBytes);
}

int64_t refilledRequestBudget(int64_t budget, uint64_t elapsedMs) {
    if (budget >= REQUEST_BUDGET_BURST) return REQUEST_BUDGET_BURST;
    const uint64_t rate = uint64_t(REQUEST_BUDGET_RATE);
    const uint64_t headroom = uint64_t(REQUEST_BUDGET_BURST) - uint64_t(budget);  // exact, < 2^64
    // Whole seconds and the milliseconds left, so that no product leaves 64 bits.
    const uint64_t seconds = elapsedMs / 1000;
    if (seconds > UINT64_MAX / rate) return REQUEST_BUDGET_BURST;
    const uint64_t whole = seconds * rate;
    const uint64_t part = elapsedMs % 1000 * rate / 1000;
    if (whole >= headroom || part >= headroom - whole) return REQUEST_BUDGET_BURST;
    // The sum lies between budget and the burst; unsigned on the way there.
    return int64_t(uint64_t(budget) + whole + part);
}

uint64_t msUntilRepaid(int64_t budget) {
    if (budget >= 0) return 0;
    const uint64_t rate = uint64_t(REQUEST_BUDGET_RATE);
    const uint64_t debt = 0 - uint64_t(budget);  // exact for INT64_MIN too
    // Whole seconds first, then the rest rounded up: no product leaves 64 bits.
    return debt / rate * 1000 + (debt % rate * 1000 + rate - 1) / rate;
}

namespace {

// One slot's budget, told apart by its occupant's serial: a record whose serial
// differs belongs to a former occupant; the new one starts with what its address has.
struct BudgetRecord {
    int32_t serial = 0;     // occupant this record is about
    int64_t budget = 0;     // bytes of work it may still spend; below zero: in debt
    uint64_t refillMs = 0;  // the clock of the last refill
    uint32_t address = 0;   // its peer's IPv4 address, host order
    int32_t shared = -1;    // its address's record, when that still is its address's
};

// The least any connection of an address had left, refilled like a connection's: a
// record that has refilled to the whole burst says nothing and is free again.
struct AddressRecord {
    uint32_t address = 0;
    int64_t budget = REQUEST_BUDGET_BURST;
    uint64_t refillMs = 0;
};

BudgetRecord budgets[MAX_SLOTS];
// Some record may be in debt: set by every charge that leaves one there, cleared by a
// look that finds none, so a turn with nobody in debt does not walk the table.
bool someInDebt = false;
AddressRecord addressBudgets[BUDGET_ADDRESSES];

int64_t addressLeft(AddressRecord& record, uint64_t nowMs) {
    if (nowMs > record.refillMs) {
        record.budget = refilledRequestBudget(record.budget, nowMs - record.refillMs);
        record.refillMs = nowMs;
    }
    return record.budget;
}

// The address's record; with `make`, one is taken when there is none: a free one, else
// the one nearest the whole burst.
AddressRecord* addressRecord(uint32_t address, uint64_t nowMs, bool make) {
    AddressRecord* spare = nullptr;
    for (AddressRecord& record : addressBudgets) {
        bool free = addressLeft(record, nowMs) >= REQUEST_BUDGET_BURST;
        if (!free && record.address == address) return &record;
        if (make && (!spare || record.budget > spare->budget)) spare = &record;
    }
    if (spare) *spare = AddressRecord{address, REQUEST_BUDGET_BURST, nowMs};
    return spare;
}

bool sharedByAddress() { return config.maxPerAddress > 0; }  // behind a proxy every player is one address

BudgetRecord& refilled(int index, uint64_t nowMs) {
    BudgetRecord& record = budgets[index];
    if (record.serial != slots[index].serial) {
        record.serial = slots[index].serial;
        record.budget = REQUEST_BUDGET_BURST;
        record.refillMs = nowMs;
        in_addr parsed{};
        record.address = inet_pton(AF_INET, slots[index].address, &parsed) == 1 ? ntohl(parsed.s_addr) : 0;
        record.shared = -1;
        if (sharedByAddress() && record.address != 0)
            if (AddressRecord* shared = addressRecord(record.address, nowMs, false))
                record.budget = startingRequestBudget(addressLeft(*shared, nowMs));
    } else if (nowMs > record.refillMs) {
        record.budget = refilledRequestBudget(record.budget, nowMs - record.refillMs);
        record.refillMs = nowMs;
    }
    return record;
}

}  // namespace

int64_t startingRequestBudget(int64_t addressLeftNow) {
    return addressLeftNow < REQUEST_BUDGET_BURST ? addressLeftNow : REQUEST_BUDGET_BURST;
}

bool requestBudgetSpent(int index, uint64_t nowMs) { return refilled(index, nowMs).budget < 0; }

void chargeRequest(int index, uint64_t weight, uint64_t nowMs) {
    BudgetRecord& record = refilled(index, nowMs);
    // One line weighs at most a line and the largest list: the debt stays far from
    // any limit of the type.
    record.budget -= int64_t(weight < uint64_t(INT32_MAX) ? weight : uint64_t(INT32_MAX));
    if (record.budget < 0) someInDebt = true;
    // The address keeps the least any of its connections has left, so that a new
    // connection of it starts there: reconnecting buys nothing. The record is found
    // once per connection, unless another address has taken it since.
    if (!sharedByAddress() || record.address == 0) return;
    AddressRecord* shared = record.shared >= 0 ? &addressBudgets[record.shared] : nullptr;
    if (!shared || shared->address != record.address) {
        shared = addressRecord(record.address, nowMs, true);
        record.shared = shared ? int32_t(shared - addressBudgets) : -1;
    }
    if (shared && record.budget < addressLeft(*shared, nowMs)) shared->budget = record.budget;
}

int requestBudgetWaitMs(uint64_t nowMs) {
    if (!someInDebt) return -1;
    int wait = -1;
    for (int i = 0; i < MAX_SLOTS; ++i) {
        if (!slots[i].inUse || budgets[i].serial != slots[i].serial || budgets[i].budget >= 0) continue;
        const BudgetRecord& record = refilled(i, nowMs);
        if (record.budget >= 0) return 0;  // repaid since its last look: serve it now
        uint64_t due = record.refillMs + msUntilRepaid(record.budget);
        int ms = due > nowMs ? int(due - nowMs < 1000 ? due - nowMs : 1000) : 0;
        if (wait < 0 || ms < wait) wait = ms;
    }
    someInDebt = wait >= 0;
    return wait;
}

void resetRequestBudgets() {
    for (BudgetRecord& record : budgets) record = BudgetRecord{};
    someInDebt = false;
    for (AddressRecord& record : addressBudgets) record = AddressRecord{};
}

// ---- the snapshot ------------------------------------------------------------------

namespace {

struct BudgetTables {
    BudgetRecord budgets[MAX_SLOTS];
    bool someInDebt = false;
    AddressRecord addressBudgets[BUDGET_ADDRESSES];
};
std::unique_ptr<BudgetTables> stagedBudgets;

// A budget never rises past the burst, and one line takes it at most INT32_MAX below zero.
template <class IO>
void visitBudget(IO& io, int64_t& budget) {
    io.within(budget, -int64_t(INT32_MAX), REQUEST_BUDGET_BURST);
}

template <class IO>
void visitBudgets(IO& io, BudgetRecord* perSlot, bool& inDebt, AddressRecord* perAddress) {
    for (int i = 0; i < MAX_SLOTS; ++i) {
        BudgetRecord& record = perSlot[i];
        io(record.serial);
        visitBudget(io, record.budget);
        io(record.refillMs);
        io(record.address);
        io.within(record.shared, int32_t(-1), int32_t(BUDGET_ADDRESSES - 1));
    }
    io(inDebt);
    for (int i = 0; i < BUDGET_ADDRESSES; ++i) {
        AddressRecord& record = perAddress[i];
        io(record.address);
        visitBudget(io, record.budget);
        io(record.refillMs);
    }
}

}  // namespace

void saveRequestBudgets(SnapshotWriter& io) { visitBudgets(io, budgets, someInDebt, addressBudgets); }

void stageRequestBudgets(SnapshotReader& io) {
    stagedBudgets = std::make_unique<BudgetTables>();
    visitBudgets(io, stagedBudgets->budgets, stagedBudgets->someInDebt, stagedBudgets->addressBudgets);
}

void commitRequestBudgets() {
    if (!stagedBudgets) return;
    for (int i = 0; i < MAX_SLOTS; ++i) budgets[i] = stagedBudgets->budgets[i];
    someInDebt = stagedBudgets->someInDebt;
    for (int i = 0; i < BUDGET_ADDRESSES; ++i) addressBudgets[i] = stagedBudgets->addressBudgets[i];
    stagedBudgets.reset();
}

void discardRequestBudgets() { stagedBudgets.reset(); }
