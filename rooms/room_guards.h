// Guards of the rooms: the per-address memory of wrong room passwords, each room's own
// memory of the addresses that guessed wrong at it, and how many rooms one address may host.
// The rules are pure functions over records passed in, with the clock passed in; the
// server's own records and the calls its paths make come last.
#pragma once

#include <cstdint>

struct ClientSlot;
struct Room;

constexpr int ADDRESS_WRONG_PASSWORDS = 20;           // per address and window
constexpr uint64_t PASSWORD_WINDOW_MS = 10 * 60 * 1000;
constexpr int GUESS_RECORDS = 512;                    // addresses remembered at once
// A room's guard counts wrong passwords per address: only an address that guessed wrong
// at a room is ever held up there.
constexpr int ROOM_GUESSES_BEFORE_BLOCK = 6;             // the one that also drops the connection
constexpr uint64_t ROOM_FIRST_BLOCK_MS = 60 * 60 * 1000;  // each further block doubles
constexpr uint64_t ROOM_LONGEST_BLOCK_MS = 24ull * 60 * 60 * 1000;
constexpr uint64_t ROOM_GUESS_MEMORY_MS = 24ull * 60 * 60 * 1000;  // quiet this long after the last
constexpr int ROOM_GUESSERS = 256;                        // addresses one room remembers at once
constexpr int ROOMS_PER_ADDRESS = 4;                  // rooms one address may host at once
constexpr int RELAY_ROOMS_PER_ADDRESS = 2;            // of them, relay rooms

// ---- Wrong passwords per address ----------------------------------------------

// The latest wrong passwords of one address. Memory is fixed: a record whose newest
// failure is older than the window is free again, and when every record is live the
// one with the fewest failures, quiet longest, gives way, never one that blocks.
struct GuessRecord {
    uint32_t address = 0;                              // IPv4, host order
    uint8_t count = 0;                                 // failures held, 0 when free
    uint8_t next = 0;                                  // ring slot of the next failure
    uint64_t failedAtMs[ADDRESS_WRONG_PASSWORDS] = {}; // failure times, a ring
};

struct GuessTable {
    GuessRecord records[GUESS_RECORDS];
};

// True while the address has 20 wrong passwords within the last 10 minutes. An address
// over that limit is never forgotten to make space: when every record is live and over
// it, a new address's failure is not remembered (the room's own guard still counts it).
bool guessingBlocked(const GuessTable& table, uint32_t address, uint64_t nowMs);
// Records one compared wrong password; true when it is the one that blocks.
bool noteWrongPassword(GuessTable& table, uint32_t address, uint64_t nowMs);
// Records that still count at `nowMs`.
int liveGuessRecords(const GuessTable& table, uint64_t nowMs);

// ---- Wrong passwords per room and address -------------------------------------------

// An address's sixth wrong password at a room (the one that drops a connection) blocks
// that address's password joins to that room for an hour; every wrong one after a block (the address goes on guessing)
// starts one twice as long, up to 24 hours. The record is forgotten 24 hours after its
// last wrong password or block, or at once when the address gives the right password.
// An address with no record is always compared, so a player who knows the password is
// never refused for what other addresses did, and one who mistypes twice gets in.
//
// Guessing a 4-digit PIN as fast as the blocks allow, one address compares 9 PINs in
// 12 hours and 39 in 30 days (0.39 % of the 10,000); 200 addresses compare 1,800 in
// 12 hours (18 %). Each room remembers ROOM_GUESSERS addresses: past that, a new
// address's failures there are held only by the per-address rule above.
struct RoomGuess {
    uint32_t address;         // IPv4, host order
    uint8_t wrong;            // compared wrong passwords, capped at 255
    uint8_t blocks;           // blocks so far
    uint64_t blockedUntilMs;  // its password joins are refused before this
    uint64_t lastWrongMs;     // its latest compared wrong password
};

struct RoomGuard {
    RoomGuess guessers[ROOM_GUESSERS];  // the first `used` are records, live or not
    int32_t used;
};

// Milliseconds until `address` may try a password at the room again, 0 for now.
uint64_t roomGuardWaitMs(const RoomGuard& guard, uint32_t address, uint64_t nowMs);
// A compared wrong password from `address`: the length of the block it starts, 0 when none.
uint64_t noteRoomFailure(RoomGuard& guard, uint32_t address, uint64_t nowMs);
// The right password from `address`: its record is forgotten.
void noteRoomSuccess(RoomGuard& guard, uint32_t address);
// The refusal's text for a wait of `waitMs`.
const char* roomGuardRefusal(uint64_t waitMs, char* text, int size);

// ---- Rooms per address -------------------------------------------------------------

// Rooms in use (relay rooms only, when asked) whose host's address is `address`.
int roomsHostedBy(const Room* rooms, int roomCount, const ClientSlot* table, int slotCount, const char* address,
                  bool relayOnly);

// ---- The server's records and hooks -----------------------------------------------

bool addressGuessingBlocked(int index);      // join: refuse without comparing
void noteAddressWrongPassword(int index);    // join: a compared wrong password
uint64_t roomGuessingWaitMs(int room, int index);  // join: > 0 refuses this address's password, uncompared
void noteRoomWrongPassword(int room, int index);  // join: a compared wrong password
void noteRoomRightPassword(int room, int index);  // join: the right one
bool addressMayHost(int index, bool relay);  // create: under the rooms per address
void resetRoomGuards();                      // forgets every record (tests, harnesses)
