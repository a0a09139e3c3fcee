// Address bans: IPv4 ranges refused at accept, for a while or until lifted, and the
// text file that keeps them across restarts. The pure rules (ranges, durations, the
// list, the file's text) work on a BanList and a wall-clock time passed in, so they
// are tested without a server; the server's one list and its file (--bans-file) live
// here too, below them, and apply whether or not the admin socket is on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr size_t MAX_BAN_FILE = 1 << 20;          // a larger ban file is not read, and never written
// The shortest ban line is 16 bytes ("1.2.3.4 forever" and its line feed), so every
// ban a file the server reads can hold fits in the table: none is ever left out.
constexpr int MAX_BANS = int(MAX_BAN_FILE / 16);  // bans held at once: 65,536
constexpr size_t MAX_BAN_REASON = 120;            // bytes of a reason
constexpr int64_t BAN_FOREVER = -1;               // the duration "forever" from parseDuration
constexpr int64_t MAX_BAN_SECONDS = 3650 * 86400; // longest timed ban; longer ones are "forever"
constexpr int MAX_BAN_NOTES = 10;                 // unreadable lines named one by one at start

struct Ban {
    uint32_t network = 0;               // first address of the range, host byte order
    uint8_t bits = 32;                  // prefix length, 1 to 32
    bool forever = true;                // lasts until lifted; `until` is then unused
    int64_t until = 0;                  // wall-clock seconds when it ends, unless forever
    bool addedKnown = true;             // false for a hand-written line without ADDED
    int64_t added = 0;                  // wall-clock seconds when it was made
    char reason[MAX_BAN_REASON + 1] = {};  // operator's note, one line
    uint32_t refused = 0;               // connections refused since start-up; not saved
};

// One line of the ban file as it was read. A ban's line is written anew from the
// list (or dropped with its ban); every other line is written back as it was found.
struct BanFileLine {
    std::string text;      // the line without its line feed, when `ban` is false
    uint32_t network = 0;  // the range whose ban is written here, when `ban` is true
    uint8_t bits = 0;
    bool ban = false;
};

// The bans in the order they were made, and an index by range, so that finding a
// range and the check at accept cost the same with 10 bans or 65,536.
struct BanList {
    std::vector<Ban> entries;  // `count` of them, at most MAX_BANS
    int count = 0;
    std::vector<BanFileLine> layout;  // the file's lines in order; empty for a new file
    std::vector<int32_t> index;       // open addressing by range: entry + 1, 0 when empty
    uint64_t prefixes = 0;            // bit N set: some ban is a /N
    int64_t firstEnd = INT64_MAX;     // no timed ban ends before this (dropEnded looks no sooner)
};

// "203.0.113.7" or "203.0.113.0/24": the range the text means, host bits cleared
// ("203.0.113.7/24" means 203.0.113.0/24). A prefix has no leading zeros. What an
// operator names is read with readRange, which takes only exact ranges.
bool parseRange(std::string_view text, uint32_t& network, uint8_t& bits);
// An exact range: no bits set beyond the prefix, and not /0. Refusals say why in
// `why` ("1.2.3.4/8 is not a network: did you mean 1.0.0.0/8?").
bool readRange(std::string_view text, uint32_t& network, uint8_t& bits, std::string& why);
std::string rangeText(uint32_t network, uint8_t bits);  // "/32" is left out
bool rangeCovers(uint32_t network, uint8_t bits, uint32_t address);

// "90s", "30m", "1h", "7d", "2w" (a whole number and a unit), or "forever", which
// gives BAN_FOREVER. Zero and anything over MAX_BAN_SECONDS are refused.
bool parseDuration(std::string_view text, int64_t& seconds);
std::string durationText(int64_t seconds);  // the largest unit that divides it: "90m"

// UTC "2026-12-19T10:30:00Z", read back exactly; the file and replies use it.
std::string utcText(int64_t seconds);
bool parseUtc(std::string_view text, int64_t& seconds);

// A reason fit for one console line and one file line: control characters become
// spaces, spaces at both ends go, and it is cut to MAX_BAN_REASON bytes at a UTF-8
// boundary.
std::string cleanReason(std::string_view text);

bool banLive(const Ban& ban, int64_t now);  // not yet ended
int findBan(const BanList& list, uint32_t network, uint8_t bits);  // exact range, or -1
// The first live ban (in the list's order) covering the address, or -1: one look
// per prefix length in use.
int coveringBan(const BanList& list, uint32_t address, int64_t now);

// Adds the ban, or replaces the one of the same range (its refusal count kept).
// Returns its index, or -1 when the list is full.
int putBan(BanList& list, const Ban& ban);
void removeBan(BanList& list, int index);
// Removes ended bans; their ranges go to `ended`, one per line, when it is given.
int dropEnded(BanList& list, int64_t now, std::string* ended = nullptr);

// One file line: "RANGE UNTIL ADDED REASON", UNTIL being a UTC time or "forever" and
// ADDED a UTC time or "-". Fields are parted by runs of spaces and tabs; ADDED may be
// left out. A line that is not a ban says why in `why`.
std::string banLine(const Ban& ban);
bool parseBanLine(std::string_view line, Ban& out, std::string* why = nullptr);

struct BanFileReport {
    int loaded = 0;        // bans taken into the list
    int ignored = 0;       // unreadable lines, kept but not applied
    int firstIgnored = 0;  // number of the first such line, from 1
    int beyond = 0;        // valid bans past the list's capacity: the file is then refused
    std::string notes;     // "line N: why" for the first MAX_BAN_NOTES of them, one a line
};
// The whole file: the lines read into the list's layout, each ban's line written from
// the list, then the bans the file did not hold yet; a new file starts with a header.
std::string banFileText(const BanList& list);
// Fills `out` (bans and layout) from the text. Blank lines and lines starting with
// '#' are comments; ended bans are dropped silently; every other line that is not
// applied is kept verbatim in the layout, counted and named in the notes.
// `capacity` (at most MAX_BANS) is what the list may hold; valid bans past it are
// counted in `beyond` and not taken.
BanFileReport parseBanFile(std::string_view text, int64_t now, BanList& out, int capacity = MAX_BANS);
// Why a reading cannot be put in force ("holds 3 ban(s) more than the 65536 the
// server holds"), or empty when it can.
std::string banFileRefusal(const BanFileReport& report, int capacity = MAX_BANS);

// Where earlier versions kept the file, beside the log folder in its parent folder:
// the start says so when a file is there but no --bans-file names it.
std::string banFilePath(const std::string& logFolder);

// Reads the whole file or nothing: false with errno's value in `error` when it cannot
// be read (a missing file gives ENOENT), EFBIG when it is over MAX_BAN_FILE, EAGAIN
// when it kept changing while it was read (it is read again a few times first).
bool readBanFile(const std::string& path, std::string& text, int& error);
std::string banReadFailure(int error);  // "is over 1048576 bytes", "cannot be read (error 13)"
// The file a save writes: the path with every symbolic link at its end followed (a
// dangling link gives where it points). Folders on the way are left as named.
std::string banFileTarget(const std::string& path);
// Why the server could not save the file (its folder cannot be written, something not
// a file is in the way), or empty when it can.
std::string banSaveFault(const std::string& path);
// Writes a temporary file of an unguessable name beside the target (created
// exclusively, never through a link), syncs it, renames it over the target and syncs
// its folder, so that a crash leaves either the old list or the new one, and a link
// at the path stays a link. The temporary file is removed on any failure.
bool writeBanFile(const std::string& path, const std::string& text, int& error);

// ---- the server's list -------------------------------------------------------

// What a reading of the ban file found.
struct BanReload {
    bool read = false;     // the file was read and its bans put in force
    int inForce = 0;       // bans in force afterwards
    int added = 0;         // ranges banned that were not before
    int lifted = 0;        // ranges no longer banned
    int closed = 0;        // connections the new bans closed
    std::string failure;   // why it could not be put in force, when `read` is false
};

// Start-up: reads --bans-file (when given) and prints one line with the bans in force.
// A file that exists but cannot be read or held whole gives the failure that ends
// the start (empty when it may go on): a server never runs with fewer bans than its
// file holds.
std::string openBans(int64_t now);
// Reads the file again: new bans close their connections as `ban` does, lifted ones
// are lifted, refusal counts of the others kept. A file that cannot be read, cannot
// be held whole or is missing changes nothing. Without a file, nothing changes.
BanReload reloadBans(int64_t now);
// The accept step's check: a banned peer is sent BANNED_TEXT and closed here, and
// true is returned. `address` is in network byte order.
bool refuseBanned(int fd, uint32_t address);

bool bansKept();                   // a --bans-file was given
const std::string& bansFile();     // --bans-file, or empty
// Why changes cannot be made now (the file could not be read, or was edited since it
// was read), or empty when they can.
std::string banChangeRefusal();
// The server's list with its ended bans dropped (and the file updated).
BanList& serverBans(int64_t now);
// Writes the list to the file; false (and a console line) when that failed. True
// without a file: there is nothing to keep.
bool saveServerBans();
// Closes the connections inside the range, telling signaling peers why; returns
// how many were in it.
int closeCoveredConnections(uint32_t network, uint8_t bits);

constexpr const char* BANNED_KICK_TEXT = "your address was banned by the server's operator";
constexpr const char* BANNED_TEXT = "your address is banned from this server";
constexpr const char* NOT_KEPT_TEXT = "not kept: no --bans-file";
