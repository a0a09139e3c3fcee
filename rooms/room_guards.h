// Guards of the rooms: the per-address memory of wrong room passwords, each room's own
// guard against guessing from many addresses, and how many rooms one address may host.
// The rules are pure functions over records passed in, with the clock passed in; the
// server's own records and the calls its paths make come last.
#pragma once

#include <cstdint>

struct ClientSlot;
struct Room;

constexpr int ADDRESS_WRONG_PASSWORDS = 20;           // per address and window
constexpr uint64_t PASSWORD_WINDOW_MS = 10 * 60 * 1000;
constexpr int GUESS_RECORDS = 512;                    // addresses remembered at once
constexpr int ROOM_WRONG_PASSWORDS = 10;              // per room and window, all addresses
constexpr uint64_t ROOM_PASSWORD_WINDOW_MS = 60 * 1000;
constexpr uint64_t ROOM_FIRST_BLOCK_MS = 60 * 1000;   // each further block doubles
constexpr uint64_t ROOM_LONGEST_BLOCK_MS = 60 * 60 * 1000;
constexpr uint64_t ROOM_FORGIVE_MS = 30 * 60 * 1000;  // quiet this long: blocks start short again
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

// ---- Wrong passwords per room, from every address together ----------------------

// 10 wrong passwords to one room within a minute, from whatever addresses, block every
// join with a password to it, without comparing, for a minute; a block that follows
// within ROOM_FORGIVE_MS of the last attempt lasts twice the one before, up to an hour.
// Guessing a 4-digit PIN then gets about 170 comparisons in 12 hours (1.7 % of the
// PINs), however many addresses take part; a player who mistypes twice gets in.
struct RoomGuard {
    uint64_t failedAtMs[ROOM_WRONG_PASSWORDS];  // latest compared failures, a ring
    uint8_t count;                              // valid entries of failedAtMs
    uint8_t next;                               // ring slot of the next failure
    uint64_t blockedUntilMs;                    // joins with a password refused before this
    uint64_t blockMs;                           // length of the latest block, 0 for none
    uint64_t lastTryMs;                         // latest wrong or refused attempt
};

bool roomBlocked(const RoomGuard& guard, uint64_t nowMs);
// A compared wrong password: the length of the block it starts, 0 when none.
uint64_t noteRoomFailure(RoomGuard& guard, uint64_t nowMs);
// An attempt refused by the block: the guessing goes on, so the next block grows.
void noteRoomRefusal(RoomGuard& guard, uint64_t nowMs);

// ---- Rooms per address -------------------------------------------------------------

// Rooms in use (relay rooms only, when asked) whose host's address is `address`.
int roomsHostedBy(const Room* rooms, int roomCount, const ClientSlot* table, int slotCount, const char* address,
                  bool relayOnly);

// ---- The server's records and hooks -----------------------------------------------

bool addressGuessingBlocked(int index);      // join: refuse without comparing
void noteAddressWrongPassword(int index);    // join: a compared wrong password
bool roomGuessingBlocked(int room);          // join: refuse every password, uncompared
void noteRoomWrongPassword(int room);        // join: a compared wrong password
void noteRoomRefused(int room);              // join: refused by the room's block
bool addressMayHost(int index, bool relay);  // create: under the rooms per address
void resetRoomGuards();                      // forgets every record (tests, harnesses)
