// Fair shares: how many connections one address may hold, the deadline for a first
// "hello" or "pipe", the per-address memory of wrong room passwords, how many console
// lines the errors sent to one connection may print, and the connection serial's
// wrap. The rules are pure functions over records passed in, with the clock passed
// in; the server's own records and the calls its paths make come last.
#pragma once

#include <cstdint>

struct ClientSlot;

constexpr uint64_t GREETING_DEADLINE_MS = 10000;      // hello or pipe within this
constexpr int ADDRESS_WRONG_PASSWORDS = 20;           // per address and window
constexpr uint64_t PASSWORD_WINDOW_MS = 10 * 60 * 1000;
constexpr int GUESS_RECORDS = 512;                    // addresses remembered at once
constexpr int ERROR_LINES_SHOWN = 10;                 // per connection and window
constexpr uint64_t ERROR_LINE_WINDOW_MS = 10000;

// ---- Connections per address -------------------------------------------------

// Slots in use, relay pipe ends included, whose peer address is `address`.
int slotsHeldBy(const ClientSlot* table, int count, const char* address);
// A cap of 0 or less means no limit.
bool mayConnect(int held, int32_t cap);

// ---- Greeting deadline --------------------------------------------------------

// True for an ordinary connection that has said neither hello nor pipe in time.
// Greeted connections and pipe ends are never timed out here.
bool greetingOverdue(const ClientSlot& slot, uint64_t acceptedMs, uint64_t nowMs);

// ---- Wrong passwords per address ----------------------------------------------

// The latest wrong passwords of one address. Memory is fixed: a record whose newest
// failure is older than the window is free again, and when every record is live the
// one with the fewest failures, quiet longest, gives way.
struct GuessRecord {
    uint32_t address = 0;                              // IPv4, host order
    uint8_t count = 0;                                 // failures held, 0 when free
    uint8_t next = 0;                                  // ring slot of the next failure
    uint64_t failedAtMs[ADDRESS_WRONG_PASSWORDS] = {}; // failure times, a ring
};

struct GuessTable {
    GuessRecord records[GUESS_RECORDS];
};

// True while the address has 20 wrong passwords within the last 10 minutes.
bool guessingBlocked(const GuessTable& table, uint32_t address, uint64_t nowMs);
// Records one compared wrong password; true when it is the one that blocks.
bool noteWrongPassword(GuessTable& table, uint32_t address, uint64_t nowMs);
// Records that still count at `nowMs`.
int liveGuessRecords(const GuessTable& table, uint64_t nowMs);

// ---- Console lines of errors -------------------------------------------------

enum ErrorLine {
    ERROR_LINE_SHOWN,    // print the "  !! " line
    ERROR_LINE_SUMMARY,  // print the one "not shown" line instead
    ERROR_LINE_HIDDEN,   // print nothing; counted
};

// At most 10 lines in any 10 s; past that one summary, then 10 s of silence.
struct ErrorLineWindow {
    uint64_t shownAtMs[ERROR_LINES_SHOWN] = {};  // times of the latest shown lines, a ring
    uint8_t count = 0;                           // valid entries of shownAtMs
    uint8_t next = 0;                            // ring slot of the next shown line
    uint64_t hiddenUntilMs = 0;                  // lines before this time are hidden
    uint64_t hidden = 0;                         // lines not shown over the connection's life
};

ErrorLine nextErrorLine(ErrorLineWindow& window, uint64_t nowMs);

// ---- Connection serials --------------------------------------------------------

// The serial after `last`: 1 to INT32_MAX, then 1 again; never 0, and never a value
// that a slot in use holds as its serial or as a reference to its owner or partner.
int32_t nextSerial(int32_t last, const ClientSlot* table, int count);

// ---- The server's records and hooks -----------------------------------------------

bool addressMayConnect(const char* address);  // accept: under --max-per-address
void noteAccepted(int index);                 // accept: starts the greeting deadline
void closeSilentConnections(uint64_t nowMs);  // loop timer
bool addressGuessingBlocked(int index);       // join: refuse without comparing
void noteAddressWrongPassword(int index);     // join: a compared wrong password
bool showErrorLine(int index);                // sendError: print its "  !! " line?
void resetLimits();                           // forgets every record (tests, harnesses)
