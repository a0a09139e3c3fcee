#include "server/console_limits.h"

#include <arpa/inet.h>

#include <memory>

#include "server/accept.h"
#include "server/config.h"
#include "server/console.h"
#include "server/core_snapshot.h"
#include "server/slots.h"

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

// ---- The server's records ---------------------------------------------------------

namespace {

// What the limits keep of each slot's occupant, told apart by its serial: a record
// whose serial differs belongs to a former occupant and starts afresh.
struct ErrorLineRecord {
    int32_t serial = 0;      // occupant this record is about
    ErrorLineWindow errors;  // its console lines of errors
};

ErrorLineRecord errorLineRecords[MAX_SLOTS];
AddressLineTable addressLines;

ErrorLineRecord& recordOf(int index) {
    ErrorLineRecord& record = errorLineRecords[index];
    if (record.serial != slots[index].serial) {
        record = ErrorLineRecord{};
        record.serial = slots[index].serial;
    }
    return record;
}

uint32_t addressOf(int index) {
    in_addr parsed{};
    if (inet_pton(AF_INET, slots[index].address, &parsed) != 1) return 0;
    return ntohl(parsed.s_addr);
}

}  // namespace

bool showErrorLine(int index) {
    if (index < 0 || index >= MAX_SLOTS) return true;
    ErrorLineRecord& record = recordOf(index);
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
    if (index >= 0 && index < MAX_SLOTS) {
        if (slots[index].healthCheck) return false;
        releaseConnectionLine(index);  // its arrival comes before anything said about it
    }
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

void resetConsoleLimits() {
    for (ErrorLineRecord& record : errorLineRecords) record = ErrorLineRecord{};
    for (AddressLineRecord& record : addressLines.records) record = AddressLineRecord{};
}

// ---- the snapshot ------------------------------------------------------------------

namespace {

struct LimitTables {
    ErrorLineRecord errorLineRecords[MAX_SLOTS];
    AddressLineTable addressLines;
};
std::unique_ptr<LimitTables> stagedLimits;

template <class IO, int N>
void visitWindow(IO& io, LineWindow<N>& window) {
    for (uint64_t& stamp : window.shownAtMs) io(stamp);
    io.within(window.count, uint8_t(0), uint8_t(N));
    io.within(window.next, uint8_t(0), uint8_t(N - 1));  // an index into the ring
    io(window.hiddenUntilMs);
    io(window.hidden);
    io(window.lastMs);
}

template <class IO>
void visitLimits(IO& io, ErrorLineRecord* perSlot, AddressLineTable& perAddress) {
    for (int i = 0; i < MAX_SLOTS; ++i) {
        io(perSlot[i].serial);
        visitWindow(io, perSlot[i].errors);
    }
    for (AddressLineRecord& record : perAddress.records) {
        io(record.address);
        visitWindow(io, record.lines);
    }
}

}  // namespace

void saveConsoleLimits(SnapshotWriter& io) { visitLimits(io, errorLineRecords, addressLines); }

void stageConsoleLimits(SnapshotReader& io) {
    stagedLimits = std::make_unique<LimitTables>();
    visitLimits(io, stagedLimits->errorLineRecords, stagedLimits->addressLines);
}

void commitConsoleLimits() {
    if (!stagedLimits) return;
    for (int i = 0; i < MAX_SLOTS; ++i) errorLineRecords[i] = stagedLimits->errorLineRecords[i];
    addressLines = stagedLimits->addressLines;
    stagedLimits.reset();
}

void discardConsoleLimits() { stagedLimits.reset(); }
