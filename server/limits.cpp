#include "server/limits.h"

#include <arpa/inet.h>

#include <climits>
#include <cstring>

#include "server/config.h"
#include "server/console.h"
#include "server/envelope.h"
#include "server/metrics.h"
#include "server/slots.h"

// ---- Connections per address -------------------------------------------------

int slotsHeldBy(const ClientSlot* table, int count, const char* address) {
    int held = 0;
    for (int i = 0; i < count; ++i)
        if (table[i].inUse && strcmp(table[i].address, address) == 0) ++held;
    return held;
}

bool mayConnect(int held, int32_t cap) { return cap <= 0 || held < cap; }

// ---- Greeting deadline --------------------------------------------------------

bool greetingOverdue(const ClientSlot& slot, uint64_t acceptedMs, uint64_t nowMs) {
    if (!slot.inUse || slot.saidHello || slot.kind != KIND_SIGNALING) return false;
    return nowMs >= acceptedMs && nowMs - acceptedMs >= GREETING_DEADLINE_MS;
}

// ---- Wrong passwords per address ----------------------------------------------

namespace {

uint64_t newestFailure(const GuessRecord& record) {
    return record.failedAtMs[(record.next + ADDRESS_WRONG_PASSWORDS - 1) % ADDRESS_WRONG_PASSWORDS];
}

bool live(const GuessRecord& record, uint64_t nowMs) {
    return record.count > 0 && nowMs - newestFailure(record) < PASSWORD_WINDOW_MS;
}

const GuessRecord* findLive(const GuessTable& table, uint32_t address, uint64_t nowMs) {
    for (const GuessRecord& record : table.records)
        if (record.address == address && live(record, nowMs)) return &record;
    return nullptr;
}

}  // namespace

bool guessingBlocked(const GuessTable& table, uint32_t address, uint64_t nowMs) {
    const GuessRecord* record = findLive(table, address, nowMs);
    // With the ring full, `next` is the oldest of the last 20 failures.
    return record && record->count == ADDRESS_WRONG_PASSWORDS &&
           nowMs - record->failedAtMs[record->next] < PASSWORD_WINDOW_MS;
}

bool noteWrongPassword(GuessTable& table, uint32_t address, uint64_t nowMs) {
    GuessRecord* record = const_cast<GuessRecord*>(findLive(table, address, nowMs));
    if (!record) {
        // A free record, else the live one with the fewest failures that has been
        // quiet longest, so that a blocked address is the last to be forgotten. A
        // scan of 512 small records, only on a wrong password.
        for (GuessRecord& candidate : table.records) {
            if (!live(candidate, nowMs)) {
                record = &candidate;
                break;
            }
            if (!record || candidate.count < record->count ||
                (candidate.count == record->count && newestFailure(candidate) < newestFailure(*record)))
                record = &candidate;
        }
        *record = GuessRecord{};
        record->address = address;
    }
    record->failedAtMs[record->next] = nowMs;
    record->next = uint8_t((record->next + 1) % ADDRESS_WRONG_PASSWORDS);
    if (record->count < ADDRESS_WRONG_PASSWORDS) ++record->count;
    return guessingBlocked(table, address, nowMs);
}

int liveGuessRecords(const GuessTable& table, uint64_t nowMs) {
    int count = 0;
    for (const GuessRecord& record : table.records)
        if (live(record, nowMs)) ++count;
    return count;
}

// ---- Console lines of errors -------------------------------------------------

ErrorLine nextErrorLine(ErrorLineWindow& window, uint64_t nowMs) {
    return nextLine(window, ERROR_LINE_WINDOW_MS, nowMs);
}

namespace {

bool live(const AddressLineRecord& record, uint64_t nowMs) {
    // Hidden lines keep lastMs fresh, so a record quiet this long is past its silence.
    return record.lines.count > 0 && nowMs - record.lines.lastMs < ADDRESS_LINE_WINDOW_MS;
}

// In its silence, or with its whole share shown within the window: forgetting it
// would give the address a fresh share at once.
bool atLimit(const AddressLineRecord& record, uint64_t nowMs) {
    const LineWindow<ADDRESS_LINES_SHOWN>& lines = record.lines;
    return nowMs < lines.hiddenUntilMs ||
           (lines.count == ADDRESS_LINES_SHOWN && nowMs - lines.shownAtMs[lines.next] < ADDRESS_LINE_WINDOW_MS);
}

}  // namespace

ErrorLine nextAddressLine(AddressLineTable& table, uint32_t address, uint64_t nowMs) {
    // The address's live record; else a free one; else the live one with the fewest
    // shown lines, quiet longest, among those under their limit. An address at its
    // limit is never forgotten: when all are, the newcomer goes without a record, and
    // its lines are left to the console's budget for the whole server.
    AddressLineRecord* record = nullptr;
    AddressLineRecord* spare = nullptr;
    bool spareFree = false;
    for (AddressLineRecord& candidate : table.records) {
        bool isLive = live(candidate, nowMs);
        if (isLive && candidate.address == address) {
            record = &candidate;
            break;
        }
        if (spareFree) continue;
        if (!isLive) {
            spare = &candidate;
            spareFree = true;
        } else if (!atLimit(candidate, nowMs) &&
                   (!spare || candidate.lines.count < spare->lines.count ||
                    (candidate.lines.count == spare->lines.count && candidate.lines.lastMs < spare->lines.lastMs))) {
            spare = &candidate;
        }
    }
    if (!record) {
        if (!spare) return ERROR_LINE_SHOWN;
        record = spare;
        *record = AddressLineRecord{};
        record->address = address;
    }
    return nextLine(record->lines, ADDRESS_LINE_WINDOW_MS, nowMs);
}

int liveLineRecords(const AddressLineTable& table, uint64_t nowMs) {
    int count = 0;
    for (const AddressLineRecord& record : table.records)
        if (live(record, nowMs)) ++count;
    return count;
}

// ---- Connection serials --------------------------------------------------------

namespace {

bool serialHeld(const ClientSlot* table, int count, int32_t serial) {
    for (int i = 0; i < count; ++i) {
        const ClientSlot& slot = table[i];
        if (slot.inUse && (slot.serial == serial || slot.ownerSerial == serial || slot.partnerSerial == serial))
            return true;
    }
    return false;
}

}  // namespace

int32_t nextSerial(int32_t last, const ClientSlot* table, int count) {
    // At most 3 values per slot are held, so this many steps always find a free one.
    int32_t candidate = last;
    for (int step = 0; step <= 3 * count; ++step) {
        candidate = candidate <= 0 || candidate == INT32_MAX ? 1 : candidate + 1;
        if (!serialHeld(table, count, candidate)) break;
    }
    return candidate;
}

// ---- The server's records and hooks -----------------------------------------------

namespace {

// What the limits keep of each slot's occupant, told apart by its serial: a record
// whose serial differs belongs to a former occupant and starts afresh.
struct ConnectionRecord {
    int32_t serial = 0;          // occupant this record is about
    uint64_t acceptedMs = 0;     // when it was accepted
    ErrorLineWindow errors;      // its console lines of errors
};

ConnectionRecord connectionRecords[MAX_SLOTS];
GuessTable guesses;
AddressLineTable addressLines;

ConnectionRecord& recordOf(int index) {
    ConnectionRecord& record = connectionRecords[index];
    if (record.serial != slots[index].serial) {
        record = ConnectionRecord{};
        record.serial = slots[index].serial;
        record.acceptedMs = monotonicMs();
    }
    return record;
}

uint32_t addressOf(int index) {
    in_addr parsed{};
    if (inet_pton(AF_INET, slots[index].address, &parsed) != 1) return 0;
    return ntohl(parsed.s_addr);
}

}  // namespace

bool addressMayConnect(const char* address) {
    return mayConnect(slotsHeldBy(slots, MAX_SLOTS, address), config.maxPerAddress);
}

void noteAccepted(int index) {
    connectionRecords[index] = ConnectionRecord{};
    connectionRecords[index].serial = slots[index].serial;
    connectionRecords[index].acceptedMs = monotonicMs();
}

void closeSilentConnections(uint64_t nowMs) {
    for (int i = 0; i < MAX_SLOTS; ++i) {
        // Only occupants whose acceptance was noted here have a deadline.
        if (connectionRecords[i].serial != slots[i].serial || slots[i].serial == 0) continue;
        if (!greetingOverdue(slots[i], connectionRecords[i].acceptedMs, nowMs)) continue;
        ++metrics.connectionsRefused[REFUSED_GREETING_DEADLINE];
        sendError(i, "no hello within 10 s -- dropping the connection");
        disconnectSlot(i);
    }
}

bool addressGuessingBlocked(int index) { return guessingBlocked(guesses, addressOf(index), monotonicMs()); }

void noteAddressWrongPassword(int index) {
    if (noteWrongPassword(guesses, addressOf(index), monotonicMs()) && peerLineInBudget())
        logLine("too many wrong passwords from %s -- its joins to rooms with a password are refused for up "
                "to 10 minutes",
                slots[index].address);
}

bool showErrorLine(int index) {
    if (index < 0 || index >= MAX_SLOTS) return true;
    ConnectionRecord& record = recordOf(index);
    switch (nextErrorLine(record.errors, monotonicMs())) {
    case ERROR_LINE_SHOWN:
        return showPeerLine(index);
    case ERROR_LINE_SUMMARY:
        if (showPeerLine(index))
            logLine("  !! further errors to '%s' (%s) not shown for 10 s",
                    slots[index].name[0] ? slots[index].name : "?", slots[index].address);
        return false;
    case ERROR_LINE_HIDDEN:
        return false;
    }
    return false;
}

bool showPeerLine(int index) {
    // Behind a proxy every player is one address; the per-address cap's 0 frees this
    // too (and the budget for the whole server).
    if (index < 0 || index >= MAX_SLOTS || config.maxPerAddress <= 0) return peerLineInBudget();
    switch (nextAddressLine(addressLines, addressOf(index), monotonicMs())) {
    case ERROR_LINE_SHOWN:
        return peerLineInBudget();
    case ERROR_LINE_SUMMARY:
        if (peerLineInBudget()) logLine("  !! further lines about %s not shown for 10 s", slots[index].address);
        return false;
    case ERROR_LINE_HIDDEN:
        return false;
    }
    return false;
}

void resetLimits() {
    for (ConnectionRecord& record : connectionRecords) record = ConnectionRecord{};
    for (GuessRecord& record : guesses.records) record = GuessRecord{};
    for (AddressLineRecord& record : addressLines.records) record = AddressLineRecord{};
}
