// The room table: 64 fixed records, room codes, and the queries over them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

constexpr int MAX_ROOMS = 64;
constexpr int ROOM_CAPACITY = 4;
constexpr int CODE_ATTEMPTS = 200;
extern const char roomCodeAlphabet[33];

// How the room's games connect; chosen by the host at creation.
enum Transport : uint8_t {
    TRANSPORT_NONE = 0,  // the host named none (or one the server does not know)
    TRANSPORT_DIRECT,    // "direct"
    TRANSPORT_STEAM,     // "steam"
    TRANSPORT_RELAY,     // "relay": this server carries the game traffic
};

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
    Transport transport;           // TRANSPORT_NONE unless the host named one
    int64_t relayBudget;           // bytes the room may still relay; may go negative
    int64_t relayRefillMs;         // monotonic time of the last refill
    uint64_t relayedBytes;         // bytes relayed over the room's life
};

extern Room rooms[MAX_ROOMS];
// Source of code characters; the C library generator seeded at start-up.
extern int (*roomCodeRandom)();

bool equalsIgnoreCase(const char* a, const char* b);
// The host's slot index: the first member, or -1 while the room has none.
int roomHost(const Room& room);
// The wire text of a transport ("" for none), and the transport a text names.
const char* transportText(Transport transport);
Transport transportFromText(std::string_view text);
int findFreeRoom();
int findRoomByCode(const char* code);
bool roomNameTaken(const char* name);
std::string defaultRoomName(const char* playerName);
void assignRoomCode(int index);
int countRelayRooms();
void wipeRoom(int index);
void resetRoomTable();
