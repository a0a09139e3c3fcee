// The room table: 64 fixed records, room codes, and the queries over them.
#pragma once

#include <cstdint>
#include <string>

constexpr int MAX_ROOMS = 64;
constexpr int ROOM_CAPACITY = 4;
constexpr uint16_t ROOM_DEFAULT_PORT = 27600;
constexpr int CODE_ATTEMPTS = 200;
extern const char roomCodeAlphabet[33];

struct Room {
    bool inUse;                    // holds a live room
    char code[8];                  // 4 characters of the alphabet, or "FULL"
    char name[48];                 // room name, at most 47 bytes
    char hostAddr[64];             // what joiners dial to reach the host
    uint16_t port;                 // the host's game port
    int32_t members[ROOM_CAPACITY];  // slot indices in order of entry; host first
    int32_t playerCount;           // valid entries of members
    bool locked;                   // joining refused while set
    bool hasPassword;              // joining needs the password
    char password[72];             // 1-64 bytes when hasPassword
    char hostLan[4][16];           // host's LAN addresses at creation
    int32_t hostLanCount;          // valid entries of hostLan
    char transport[8];             // "direct", "steam", "relay" or empty
    int64_t relayBudget;           // bytes the room may still relay; may go negative
    int64_t relayRefillMs;         // monotonic time of the last refill
    uint64_t relayedBytes;         // bytes relayed over the room's life
};

extern Room rooms[MAX_ROOMS];
// Source of code characters; the C library generator seeded at start-up.
extern int (*roomCodeRandom)();

bool equalsIgnoreCase(const char* a, const char* b);
int findFreeRoom();
int findRoomByCode(const char* code);
bool roomNameTaken(const char* name);
std::string defaultRoomName(const char* playerName);
void assignRoomCode(int index);
int countRelayRooms();
void wipeRoom(int index);
void resetRoomTable();
