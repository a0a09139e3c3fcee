/*
 * Owns the fixed array of rooms and answers lookups over it by scanning for records in use. Names
 * and codes are compared without regard to ASCII case, both when looking up and when checking that
 * a new one is free. A record is recycled by wiping it in place, so room indices stay stable. For
 * a snapshot, records are read into a staged heap copy that replaces the whole array on commit.
 */
#include "rooms/room_table.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "connectivity/net_peers.h"
#include "rooms/rooms_snapshot.h"
#include "server/slots.h"
#include "server/text.h"

Room rooms[MAX_ROOMS];
const char roomCodeAlphabet[33] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
int (*roomCodeRandom)() = rand;

// Static storage starts zeroed; only the port differs from zero in a free record.
static const bool roomsReady = [] {
    resetRoomTable();
    return true;
}();

// Folds only A to Z, independent of the locale. Bytes above 127 must match exactly, so accented
// letters in UTF-8 names keep their case.
bool equalsIgnoreCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a);
        unsigned char y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
        // Both bytes are equal here, so one NUL test ends both strings and neither is read past
        // its end.
        if (x == '\0') return true;
    }
}

int roomHost(const Room& room) { return room.playerCount >= 1 ? room.members[0] : -1; }

const char* transportText(Transport transport) {
    switch (transport) {
    case TRANSPORT_NONE: return "";
    case TRANSPORT_DIRECT: return "direct";
    case TRANSPORT_STEAM: return "steam";
    case TRANSPORT_RELAY: return "relay";
    }
    return "";
}

Transport transportFromText(std::string_view text) {
    if (text == "direct") return TRANSPORT_DIRECT;
    if (text == "steam") return TRANSPORT_STEAM;
    if (text == "relay") return TRANSPORT_RELAY;
    return TRANSPORT_NONE;  // matched exactly: "Relay" names nothing
}

int findFreeRoom() {
    for (int i = 0; i < MAX_ROOMS; ++i)
        if (!rooms[i].inUse) return i;
    return -1;
}

int findRoomByCode(const char* code) {
    for (int i = 0; i < MAX_ROOMS; ++i)
        if (rooms[i].inUse && equalsIgnoreCase(rooms[i].code, code)) return i;
    return -1;
}

bool roomNameTaken(const char* name) {
    for (int i = 0; i < MAX_ROOMS; ++i)
        if (rooms[i].inUse && equalsIgnoreCase(rooms[i].name, name)) return true;
    return false;
}

// Each turn tests the candidate before building the next. With "Ann" and "Ann-2" taken, n = 2 and
// n = 3 find them in use and n = 4 returns "Ann-3".
std::string defaultRoomName(const char* playerName) {
    std::string candidate = playerName;
    for (int n = 2; n <= 99; ++n) {
        if (!roomNameTaken(candidate.c_str())) return candidate;
        candidate = std::string(playerName) + "-" + std::to_string(n);
    }
    return candidate;
}

void assignRoomCode(int index) {
    Room& room = rooms[index];
    for (int attempt = 0; attempt < CODE_ATTEMPTS; ++attempt) {
        char candidate[5];
        // The remainder picks index 0 to 31, never the closing NUL at 32. A replacement for
        // roomCodeRandom must not return negative numbers, as rand does not, or the index would
        // fall before the array.
        for (int c = 0; c < 4; ++c) candidate[c] = roomCodeAlphabet[roomCodeRandom() % 32];
        candidate[4] = '\0';
        // Only rooms in use are searched, so the code of an ended room can be drawn again.
        if (findRoomByCode(candidate) < 0) {
            copyToFixed(room.code, sizeof room.code, candidate);
            return;
        }
    }
    copyToFixed(room.code, sizeof room.code, "FULL");
}

int countRelayRooms() {
    int count = 0;
    for (int i = 0; i < MAX_ROOMS; ++i)
        if (rooms[i].inUse && rooms[i].transport == TRANSPORT_RELAY) ++count;
    return count;
}

void wipeRoom(int index) {
    // Clears the old password and name along with the flags. Members become 0, which is itself a
    // valid slot index, so playerCount is what tells that there are none.
    memset(&rooms[index], 0, sizeof(Room));
    rooms[index].port = DEFAULT_GAME_PORT;
}

void resetRoomTable() {
    for (int i = 0; i < MAX_ROOMS; ++i) wipeRoom(i);
}

// ---- the snapshot ----------------------------------------------------------------------

namespace {

// Every record, free ones too, so that a snapshot read back writes the same bytes. The
// count comes before the members, which it bounds: each member is a slot index.
template <class IO>
void visitRoom(IO& io, Room& room) {
    io(room.inUse);
    io.text(room.code);
    io.text(room.name);
    io.text(room.hostAddr);
    io(room.port);
    io.within(room.playerCount, int32_t(0), int32_t(ROOM_CAPACITY));
    // With two players, entries 0 and 1 must be real slot indices from 0 up, while entries 2 and 3
    // may also be -1.
    for (int i = 0; i < ROOM_CAPACITY; ++i) {
        // Entries past the count are left over from members who left, never read.
        io.within(room.members[i], int32_t(i < room.playerCount ? 0 : -1), int32_t(MAX_SLOTS - 1));
    }
    io(room.locked);
    io(room.hasPassword);
    io.text(room.password);
    for (char(&lan)[16] : room.hostLan) io.text(lan);
    io.within(room.hostLanCount, int32_t(0), int32_t(4));
    // The upper bound is the last Transport; one added after it has to be named here.
    io.within(room.transport, TRANSPORT_NONE, TRANSPORT_RELAY);
    io(room.relayBudget);
    io(room.relayRefillMs);
    io(room.relayedBytes);
}

struct StagedRooms {
    Room rooms[MAX_ROOMS];
};
std::unique_ptr<StagedRooms> stagedRooms;

}  // namespace

void saveRoomTable(SnapshotWriter& io) {
    for (Room& room : rooms) visitRoom(io, room);
}

void stageRoomTable(SnapshotReader& io) {
    stagedRooms = std::make_unique<StagedRooms>();
    for (Room& room : stagedRooms->rooms) visitRoom(io, room);
}

void commitRoomTable() {
    if (!stagedRooms) return;
    // A plain byte copy works because Room holds only fixed arrays and numbers; a member that owns
    // memory, such as std::string, would break this and the memset in wipeRoom.
    memcpy(rooms, stagedRooms->rooms, sizeof rooms);
    stagedRooms.reset();
}

void discardRoomTable() { stagedRooms.reset(); }
