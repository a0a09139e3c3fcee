#include "server/request_budget.h"

#include <cstdint>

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
// differs belongs to a former occupant and starts afresh with the whole burst.
struct BudgetRecord {
    int32_t serial = 0;     // occupant this record is about
    int64_t budget = 0;     // bytes of work it may still spend; below zero: in debt
    uint64_t refillMs = 0;  // the clock of the last refill
};

BudgetRecord budgets[MAX_SLOTS];
// Some record may be in debt: set by every charge that leaves one there, cleared by a
// look that finds none, so a turn with nobody in debt does not walk the table.
bool someInDebt = false;

BudgetRecord& refilled(int index, uint64_t nowMs) {
    BudgetRecord& record = budgets[index];
    if (record.serial != slots[index].serial) {
        record.serial = slots[index].serial;
        record.budget = REQUEST_BUDGET_BURST;
        record.refillMs = nowMs;
    } else if (nowMs > record.refillMs) {
        record.budget = refilledRequestBudget(record.budget, nowMs - record.refillMs);
        record.refillMs = nowMs;
    }
    return record;
}

}  // namespace

bool requestBudgetSpent(int index, uint64_t nowMs) { return refilled(index, nowMs).budget < 0; }

void chargeRequest(int index, uint64_t weight, uint64_t nowMs) {
    BudgetRecord& record = refilled(index, nowMs);
    // One line weighs at most a line and the largest list: the debt stays far from
    // any limit of the type.
    record.budget -= int64_t(weight < uint64_t(INT32_MAX) ? weight : uint64_t(INT32_MAX));
    if (record.budget < 0) someInDebt = true;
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
}
