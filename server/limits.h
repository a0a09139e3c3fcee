// Fair shares: how many connections one address may hold, which connection makes room
// for a newcomer when every slot is taken, the deadline for a first "hello" or "pipe",
// the per-address memory of wrong room passwords and each room's own guard, how many
// rooms one address may host, how many console lines the errors sent to one
// connection, and the peers of one address, may print, and the connection serial's
// wrap. The rules are pure functions over records passed in, with the clock passed
// in; the server's own records and the calls its paths make come last.
#pragma once

#include <cstdint>

struct ClientSlot;
struct Room;

constexpr uint64_t GREETING_DEADLINE_MS = 10000;      // hello or pipe within this
constexpr int ADDRESS_WRONG_PASSWORDS = 20;           // per address and window
constexpr uint64_t PASSWORD_WINDOW_MS = 10 * 60 * 1000;
constexpr int GUESS_RECORDS = 512;                    // addresses remembered at once
constexpr int ERROR_LINES_SHOWN = 10;                 // per connection and window
constexpr uint64_t ERROR_LINE_WINDOW_MS = 10000;
constexpr int ADDRESS_LINES_SHOWN = 50;               // per address and window
constexpr uint64_t ADDRESS_LINE_WINDOW_MS = 10000;
constexpr int LINE_RECORDS = 256;                     // addresses remembered at once
constexpr int ROOM_WRONG_PASSWORDS = 10;              // per room and window, all addresses
constexpr uint64_t ROOM_PASSWORD_WINDOW_MS = 60 * 1000;
constexpr uint64_t ROOM_FIRST_BLOCK_MS = 60 * 1000;   // each further block doubles
constexpr uint64_t ROOM_LONGEST_BLOCK_MS = 60 * 60 * 1000;
constexpr uint64_t ROOM_FORGIVE_MS = 30 * 60 * 1000;  // quiet this long: blocks start short again
constexpr int ROOMS_PER_ADDRESS = 4;                  // rooms one address may host at once
constexpr int RELAY_ROOMS_PER_ADDRESS = 2;            // of them, relay rooms
constexpr int SHARED_ADDRESS_SLOTS = 2;               // an address past this may make room

// ---- Connections per address -------------------------------------------------

// Slots in use, relay pipe ends included, whose peer address is `address`.
int slotsHeldBy(const ClientSlot* table, int count, const char* address);
// A cap of 0 or less means no limit.
bool mayConnect(int held, int32_t cap);

// ---- Making room when every slot is taken ---------------------------------------

// The slot a newcomer from `address` takes when none is free, or -1 (it is told the
// server is full). First the connection that has said neither hello nor pipe for the
// longest, from any address. Else, when the newcomer's address holds fewer than
// SHARED_ADDRESS_SLOTS connections, an idle lobby connection (greeted, in no room, not
// uploading, not a pipe end) of the address that holds the most connections, if it
// holds more than SHARED_ADDRESS_SLOTS; the one heard from longest ago goes. A server
// full of one player per address gives nobody up. Two scans of the table and a count
// per candidate (at most 160 x 160 comparisons), only when the server is full.
int slotToGiveUp(const ClientSlot* table, int count, const char* address);

// ---- Greeting deadline --------------------------------------------------------

// True for an ordinary connection that has said neither hello nor pipe in time.
// Greeted connections and pipe ends are never timed out here.
bool greetingOverdue(const ClientSlot& slot, uint64_t acceptedMs, uint64_t nowMs);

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

// ---- Console lines of errors and of each address -----------------------------

enum ErrorLine {
    ERROR_LINE_SHOWN,    // print the line
    ERROR_LINE_SUMMARY,  // print the one "not shown" line instead
    ERROR_LINE_HIDDEN,   // print nothing; counted
};

// At most N lines in any window; past that one summary, then a window of silence.
template <int N>
struct LineWindow {
    uint64_t shownAtMs[N] = {};  // times of the latest shown lines, a ring
    uint8_t count = 0;           // valid entries of shownAtMs
    uint8_t next = 0;            // ring slot of the next shown line
    uint64_t hiddenUntilMs = 0;  // lines before this time are hidden
    uint64_t hidden = 0;         // lines not shown over the record's life
    uint64_t lastMs = 0;         // the latest line, shown or not
};

template <int N>
ErrorLine nextLine(LineWindow<N>& window, uint64_t windowMs, uint64_t nowMs) {
    window.lastMs = nowMs;
    if (nowMs < window.hiddenUntilMs) {
        ++window.hidden;
        return ERROR_LINE_HIDDEN;
    }
    // With the ring full, `next` is the oldest of the last N shown lines.
    if (window.count == N && nowMs - window.shownAtMs[window.next] < windowMs) {
        window.hiddenUntilMs = nowMs + windowMs;
        ++window.hidden;
        return ERROR_LINE_SUMMARY;
    }
    window.shownAtMs[window.next] = nowMs;
    window.next = uint8_t((window.next + 1) % N);
    if (window.count < N) ++window.count;
    return ERROR_LINE_SHOWN;
}

// Errors sent to one connection: at most 10 lines in any 10 s.
using ErrorLineWindow = LineWindow<ERROR_LINES_SHOWN>;
ErrorLine nextErrorLine(ErrorLineWindow& window, uint64_t nowMs);

// Every line about the peers of one address (connected, hello, errors, rooms,
// disconnected): at most 50 in any 10 s, so that reconnecting in a loop cannot fill
// the console. Memory is fixed: a record quiet for 10 s is free again, and when every
// record is live the one with the fewest shown lines, quiet longest, gives way.
struct AddressLineRecord {
    uint32_t address = 0;                   // IPv4, host order
    LineWindow<ADDRESS_LINES_SHOWN> lines;  // its lines; count 0 when free
};

struct AddressLineTable {
    AddressLineRecord records[LINE_RECORDS];
};

ErrorLine nextAddressLine(AddressLineTable& table, uint32_t address, uint64_t nowMs);
int liveLineRecords(const AddressLineTable& table, uint64_t nowMs);

// ---- Connection serials --------------------------------------------------------

// The serial after `last`: 1 to INT32_MAX, then 1 again; never 0, and never a value
// that a slot in use holds as its serial or as a reference to its owner or partner.
int32_t nextSerial(int32_t last, const ClientSlot* table, int count);

// ---- The server's records and hooks -----------------------------------------------

bool addressMayConnect(const char* address);  // accept: under --max-per-address
int makeRoomFor(const char* address);         // accept, all slots taken: a freed slot or -1
void noteAccepted(int index);                 // accept: starts the greeting deadline
void closeSilentConnections(uint64_t nowMs);  // loop timer
bool addressGuessingBlocked(int index);       // join: refuse without comparing
void noteAddressWrongPassword(int index);     // join: a compared wrong password
bool roomGuessingBlocked(int room);           // join: refuse every password, uncompared
void noteRoomWrongPassword(int room);         // join: a compared wrong password
void noteRoomRefused(int room);               // join: refused by the room's block
bool addressMayHost(int index, bool relay);   // create: under the rooms per address
bool showErrorLine(int index);                // sendError: print its "  !! " line?
bool showPeerLine(int index);                 // any line about this slot's peer: print it?
void resetLimits();                           // forgets every record (tests, harnesses)
