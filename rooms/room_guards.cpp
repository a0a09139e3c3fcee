#include "rooms/room_guards.h"

#include <arpa/inet.h>

#include <cstring>

#include "rooms/room_table.h"
#include "server/config.h"
#include "server/console.h"
#include "server/slots.h"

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

// ---- The server's records and hooks -----------------------------------------------

namespace {

GuessTable guesses;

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

uint32_t addressOf(int index) {
    in_addr parsed{};
    if (inet_pton(AF_INET, slots[index].address, &parsed) != 1) return 0;
    return ntohl(parsed.s_addr);
}

}  // namespace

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

void resetRoomGuards() {
    for (GuessRecord& record : guesses.records) record = GuessRecord{};
    for (RoomGuardRecord& record : roomGuards) record = RoomGuardRecord{};
}
