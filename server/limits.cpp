#include "server/limits.h"

#include <arpa/inet.h>

#include <climits>
#include <cstring>

#include "rooms/room_table.h"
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

// ---- Making room when every slot is taken ---------------------------------------

namespace {

bool idleInLobby(const ClientSlot& slot) {
    return slot.inUse && !slot.sendFailed && slot.kind == KIND_SIGNALING && slot.saidHello && slot.room < 0 &&
           !slot.upload;
}

}  // namespace

int slotToGiveUp(const ClientSlot* table, int count, const char* address) {
    int silent = -1;
    for (int i = 0; i < count; ++i) {
        const ClientSlot& slot = table[i];
        if (!slot.inUse || slot.sendFailed || slot.saidHello || slot.kind != KIND_SIGNALING) continue;
        if (silent < 0 || slot.acceptedMs < table[silent].acceptedMs) silent = i;
    }
    if (silent >= 0) return silent;
    if (slotsHeldBy(table, count, address) >= SHARED_ADDRESS_SLOTS) return -1;
    int chosen = -1;
    int chosenHeld = SHARED_ADDRESS_SLOTS;  // an address must hold more than this
    for (int i = 0; i < count; ++i) {
        const ClientSlot& slot = table[i];
        if (!idleInLobby(slot)) continue;
        int held = slotsHeldBy(table, count, slot.address);
        if (held > chosenHeld || (held == chosenHeld && chosen >= 0 && slot.lastHeardMs < table[chosen].lastHeardMs)) {
            chosen = i;
            chosenHeld = held;
        }
    }
    return chosen;
}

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
        // quiet longest among those that do not block: a blocked address is never
        // forgotten, and with every record blocking this failure is not remembered.
        // A scan of 512 small records, only on a wrong password.
        for (GuessRecord& candidate : table.records) {
            if (!live(candidate, nowMs)) {
                record = &candidate;
                break;
            }
            if (guessingBlocked(table, candidate.address, nowMs)) continue;
            if (!record || candidate.count < record->count ||
                (candidate.count == record->count && newestFailure(candidate) < newestFailure(*record)))
                record = &candidate;
        }
        if (!record) return false;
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

// ---- Wrong passwords per room ------------------------------------------------------

bool roomBlocked(const RoomGuard& guard, uint64_t nowMs) { return nowMs < guard.blockedUntilMs; }

uint64_t noteRoomFailure(RoomGuard& guard, uint64_t nowMs) {
    if (guard.blockMs > 0 && nowMs - guard.lastTryMs >= ROOM_FORGIVE_MS) guard.blockMs = 0;
    guard.lastTryMs = nowMs;
    guard.failedAtMs[guard.next] = nowMs;
    guard.next = uint8_t((guard.next + 1) % ROOM_WRONG_PASSWORDS);
    if (guard.count < ROOM_WRONG_PASSWORDS) ++guard.count;
    // With the ring full, `next` is the oldest of the last 10 failures.
    if (guard.count < ROOM_WRONG_PASSWORDS || nowMs - guard.failedAtMs[guard.next] >= ROOM_PASSWORD_WINDOW_MS)
        return 0;
    guard.blockMs = guard.blockMs == 0 ? ROOM_FIRST_BLOCK_MS
                    : guard.blockMs >= ROOM_LONGEST_BLOCK_MS / 2 ? ROOM_LONGEST_BLOCK_MS
                                                                  : guard.blockMs * 2;
    guard.blockedUntilMs = nowMs + guard.blockMs;
    guard.count = 0;  // the next block needs 10 failures of its own
    guard.next = 0;
    return guard.blockMs;
}

void noteRoomRefusal(RoomGuard& guard, uint64_t nowMs) { guard.lastTryMs = nowMs; }

// ---- Rooms per address -------------------------------------------------------------

int roomsHostedBy(const Room* rooms, int roomCount, const ClientSlot* table, int slotCount, const char* address,
                  bool relayOnly) {
    int hosted = 0;
    for (int k = 0; k < roomCount; ++k) {
        const Room& room = rooms[k];
        int host = room.inUse && room.playerCount > 0 ? room.members[0] : -1;
        if (host < 0 || host >= slotCount || (relayOnly && room.transport != TRANSPORT_RELAY)) continue;
        if (strcmp(table[host].address, address) == 0) ++hosted;
    }
    return hosted;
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

// Each room's guard, told apart by its host's serial: a room's host never changes, and
// a new room in the same record has another host.
struct RoomGuardRecord {
    int32_t hostSerial = 0;  // room this guard is about
    RoomGuard guard = {};    // its wrong passwords and block
};
RoomGuardRecord roomGuards[MAX_ROOMS];

RoomGuard& guardOf(int room) {
    RoomGuardRecord& record = roomGuards[room];
    int host = roomHost(rooms[room]);
    int32_t serial = host >= 0 ? slots[host].serial : 0;
    if (record.hostSerial != serial) {
        record = RoomGuardRecord{};
        record.hostSerial = serial;
    }
    return record.guard;
}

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

int makeRoomFor(const char* address) {
    int index = slotToGiveUp(slots, MAX_SLOTS, address);
    if (index < 0) return -1;
    ++metrics.peersDropped[DROP_MAKING_ROOM];
    sendError(index, "the server is full -- making room for another player");
    disconnectSlot(index);
    return slots[index].inUse ? -1 : index;
}

bool addressGuessingBlocked(int index) { return guessingBlocked(guesses, addressOf(index), monotonicMs()); }

void noteAddressWrongPassword(int index) {
    if (noteWrongPassword(guesses, addressOf(index), monotonicMs()) && peerLineInBudget())
        logLine("too many wrong passwords from %s -- its joins to rooms with a password are refused for up "
                "to 10 minutes",
                slots[index].address);
}

bool roomGuessingBlocked(int room) { return roomBlocked(guardOf(room), monotonicMs()); }

void noteRoomWrongPassword(int room) {
    uint64_t blockMs = noteRoomFailure(guardOf(room), monotonicMs());
    if (blockMs > 0)
        logLine("room %s: %d wrong passwords within a minute -- joins with a password refused for %u s",
                rooms[room].code, ROOM_WRONG_PASSWORDS, unsigned(blockMs / 1000));
}

void noteRoomRefused(int room) { noteRoomRefusal(guardOf(room), monotonicMs()); }

bool addressMayHost(int index, bool relay) {
    // Behind a proxy every player is one address; the per-address cap's 0 frees this too.
    if (config.maxPerAddress <= 0) return true;
    int cap = relay ? RELAY_ROOMS_PER_ADDRESS : ROOMS_PER_ADDRESS;
    return roomsHostedBy(rooms, MAX_ROOMS, slots, MAX_SLOTS, slots[index].address, relay) < cap;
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
    for (RoomGuardRecord& record : roomGuards) record = RoomGuardRecord{};
}
