#include "rooms/room_guards.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "rooms/room_table.h"
#include "rooms/rooms_snapshot.h"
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

// ---- Wrong passwords per room and address --------------------------------------------

namespace {

bool live(const RoomGuess& record, uint64_t nowMs) {
    uint64_t last = record.blockedUntilMs > record.lastWrongMs ? record.blockedUntilMs : record.lastWrongMs;
    return record.wrong > 0 && nowMs < last + ROOM_GUESS_MEMORY_MS;
}

const RoomGuess* findGuesser(const RoomGuard& guard, uint32_t address, uint64_t nowMs) {
    for (int i = 0; i < guard.used; ++i)
        if (guard.guessers[i].address == address && live(guard.guessers[i], nowMs)) return &guard.guessers[i];
    return nullptr;
}

}  // namespace

uint64_t roomGuardWaitMs(const RoomGuard& guard, uint32_t address, uint64_t nowMs) {
    const RoomGuess* record = findGuesser(guard, address, nowMs);
    return record && nowMs < record->blockedUntilMs ? record->blockedUntilMs - nowMs : 0;
}

uint64_t noteRoomFailure(RoomGuard& guard, uint32_t address, uint64_t nowMs) {
    RoomGuess* record = const_cast<RoomGuess*>(findGuesser(guard, address, nowMs));
    if (!record) {
        // A record that no longer counts, else a new one; a live record is never
        // forgotten to make space, since that would give its address fresh guesses.
        for (int i = 0; i < guard.used && !record; ++i)
            if (!live(guard.guessers[i], nowMs)) record = &guard.guessers[i];
        if (!record && guard.used < ROOM_GUESSERS) record = &guard.guessers[guard.used++];
        if (!record) return 0;
        *record = RoomGuess{address, 0, 0, 0, 0};
    }
    if (nowMs < record->blockedUntilMs) return 0;  // not compared while blocked
    record->lastWrongMs = nowMs;
    if (record->wrong < 255) ++record->wrong;
    if (record->wrong < ROOM_GUESSES_BEFORE_BLOCK) return 0;
    uint64_t blockMs = ROOM_FIRST_BLOCK_MS;
    for (int b = 0; b < record->blocks && blockMs < ROOM_LONGEST_BLOCK_MS; ++b) blockMs *= 2;
    if (blockMs > ROOM_LONGEST_BLOCK_MS) blockMs = ROOM_LONGEST_BLOCK_MS;
    if (record->blocks < 255) ++record->blocks;
    record->blockedUntilMs = nowMs + blockMs;
    return blockMs;
}

void noteRoomSuccess(RoomGuard& guard, uint32_t address) {
    for (int i = 0; i < guard.used; ++i)
        if (guard.guessers[i].address == address) guard.guessers[i].wrong = 0;
}

const char* roomGuardRefusal(uint64_t waitMs, char* text, int size) {
    uint64_t minutes = (waitMs + 59999) / 60000;
    if (minutes <= 1)
        snprintf(text, size_t(size), "too many wrong passwords for this room -- try again in a minute");
    else if (minutes <= 90)
        snprintf(text, size_t(size), "too many wrong passwords for this room -- try again in %u minutes",
                 unsigned(minutes));
    else
        snprintf(text, size_t(size), "too many wrong passwords for this room -- try again in %u hours",
                 unsigned((minutes + 59) / 60));
    return text;
}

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
// a new room in the same record has another host. Only the records in use are reset,
// so a room nobody guesses at costs no memory.
struct RoomGuardRecord {
    int32_t hostSerial = 0;  // room this guard is about
    RoomGuard guard;         // its guessers; only `used` of them are set
};
RoomGuardRecord roomGuards[MAX_ROOMS];

RoomGuard& guardOf(int room) {
    RoomGuardRecord& record = roomGuards[room];
    int host = roomHost(rooms[room]);
    int32_t serial = host >= 0 ? slots[host].serial : 0;
    if (record.hostSerial != serial) {
        record.hostSerial = serial;
        record.guard.used = 0;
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

uint64_t roomGuessingWaitMs(int room, int index) {
    return roomGuardWaitMs(guardOf(room), addressOf(index), monotonicMs());
}

void noteRoomWrongPassword(int room, int index) {
    uint64_t blockMs = noteRoomFailure(guardOf(room), addressOf(index), monotonicMs());
    if (blockMs > 0 && peerLineInBudget())
        logLine("room %s: wrong passwords from %s -- its joins with a password refused for %u min", rooms[room].code,
                slots[index].address, unsigned(blockMs / 60000));
}

void noteRoomRightPassword(int room, int index) { noteRoomSuccess(guardOf(room), addressOf(index)); }

bool addressMayHost(int index, bool relay) {
    // Behind a proxy every player is one address; the per-address cap's 0 frees this too.
    if (config.maxPerAddress <= 0) return true;
    int cap = relay ? RELAY_ROOMS_PER_ADDRESS : ROOMS_PER_ADDRESS;
    return roomsHostedBy(rooms, MAX_ROOMS, slots, MAX_SLOTS, slots[index].address, relay) < cap;
}

void resetRoomGuards() {
    for (GuessRecord& record : guesses.records) record = GuessRecord{};
    for (RoomGuardRecord& record : roomGuards) {
        record.hostSerial = 0;
        record.guard.used = 0;
    }
}

// ---- the snapshot ----------------------------------------------------------------------

namespace {

// Only the records that hold failures travel, each with its place in the table.
template <class IO>
void visitGuessTable(IO& io, GuessTable& table) {
    uint32_t held = 0;
    if constexpr (!IO::reading)
        for (const GuessRecord& record : table.records) held += record.count > 0 ? 1 : 0;
    io.within(held, uint32_t(0), uint32_t(GUESS_RECORDS));
    int32_t next = 0;  // the writer's walk
    for (uint32_t k = 0; k < held; ++k) {
        int32_t index = 0;
        if constexpr (!IO::reading) {
            while (table.records[next].count == 0) ++next;
            index = next++;
        }
        io.within(index, int32_t(0), int32_t(GUESS_RECORDS - 1));
        GuessRecord& record = table.records[index];
        io(record.address);
        io.within(record.count, uint8_t(1), uint8_t(ADDRESS_WRONG_PASSWORDS));
        io.within(record.next, uint8_t(0), uint8_t(ADDRESS_WRONG_PASSWORDS - 1));
        for (uint64_t& at : record.failedAtMs) io(at);
    }
}

template <class IO>
void visitRoomGuard(IO& io, RoomGuardRecord& record) {
    io(record.hostSerial);
    io.within(record.guard.used, int32_t(0), int32_t(ROOM_GUESSERS));
    for (int i = 0; i < record.guard.used; ++i) {
        RoomGuess& guess = record.guard.guessers[i];
        io(guess.address);
        io(guess.wrong);
        io(guess.blocks);
        io(guess.blockedUntilMs);
        io(guess.lastWrongMs);
    }
}

struct StagedGuards {
    GuessTable guesses;
    RoomGuardRecord roomGuards[MAX_ROOMS];
};
std::unique_ptr<StagedGuards> stagedGuards;

}  // namespace

void saveRoomGuards(SnapshotWriter& io) {
    visitGuessTable(io, guesses);
    for (RoomGuardRecord& record : roomGuards) visitRoomGuard(io, record);
}

void stageRoomGuards(SnapshotReader& io) {
    stagedGuards = std::make_unique<StagedGuards>();
    visitGuessTable(io, stagedGuards->guesses);
    for (RoomGuardRecord& record : stagedGuards->roomGuards) visitRoomGuard(io, record);
}

void commitRoomGuards() {
    if (!stagedGuards) return;
    guesses = stagedGuards->guesses;
    for (int r = 0; r < MAX_ROOMS; ++r) roomGuards[r] = stagedGuards->roomGuards[r];
    stagedGuards.reset();
}

void discardRoomGuards() { stagedGuards.reset(); }
