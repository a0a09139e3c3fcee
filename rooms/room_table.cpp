#include "rooms/room_table.h"

#include <cstdlib>
#include <cstring>

#include "connectivity/net_peers.h"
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

bool equalsIgnoreCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a);
        unsigned char y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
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
        for (int c = 0; c < 4; ++c) candidate[c] = roomCodeAlphabet[roomCodeRandom() % 32];
        candidate[4] = '\0';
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
    memset(&rooms[index], 0, sizeof(Room));
    rooms[index].port = DEFAULT_GAME_PORT;
}

void resetRoomTable() {
    for (int i = 0; i < MAX_ROOMS; ++i) wipeRoom(i);
}
