// Address bans: IPv4 ranges refused at accept, for a while or until lifted, and the
// text file that keeps them across restarts. Everything here works on a BanList and
// a wall-clock time passed in, so the rules are tested without a server; the admin
// socket owns the one list the server uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

constexpr int MAX_BANS = 256;                     // bans held at once
constexpr size_t MAX_BAN_REASON = 120;            // bytes of a reason
constexpr int64_t BAN_FOREVER = -1;               // `until` of a ban that lasts until lifted
constexpr int64_t MAX_BAN_SECONDS = 3650 * 86400; // longest timed ban; longer ones are "forever"
constexpr size_t MAX_BAN_FILE = 1 << 20;          // a larger ban file is not read
constexpr const char* BAN_FILE_NAME = "qorn_bans.txt";

struct Ban {
    uint32_t network = 0;               // first address of the range, host byte order
    uint8_t bits = 32;                  // prefix length, 0 to 32
    int64_t until = BAN_FOREVER;        // wall-clock seconds when it ends, or BAN_FOREVER
    int64_t added = 0;                  // wall-clock seconds when it was made
    char reason[MAX_BAN_REASON + 1] = {};  // operator's note, one line
    uint32_t refused = 0;               // connections refused since start-up; not saved
};

struct BanList {
    Ban entries[MAX_BANS];  // in the order they were made; the first `count` are in use
    int count = 0;
};

// "203.0.113.7" or "203.0.113.0/24". Host bits below the prefix are cleared, so
// "203.0.113.7/24" names 203.0.113.0/24.
bool parseRange(std::string_view text, uint32_t& network, uint8_t& bits);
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
int coveringBan(const BanList& list, uint32_t address, int64_t now);  // first live one, or -1

// Adds the ban, or replaces the one of the same range (its refusal count kept).
// Returns its index, or -1 when the list is full.
int putBan(BanList& list, const Ban& ban);
void removeBan(BanList& list, int index);
// Removes ended bans; their ranges go to `ended`, one per line, when it is given.
int dropEnded(BanList& list, int64_t now, std::string* ended = nullptr);

// One file line: "RANGE UNTIL ADDED REASON", UNTIL being a UTC time or "forever".
std::string banLine(const Ban& ban);
bool parseBanLine(std::string_view line, Ban& out);

struct BanFileReport {
    int loaded = 0;        // bans taken into the list
    int ignored = 0;       // lines that were not bans, or beyond MAX_BANS
    int firstIgnored = 0;  // number of the first such line, from 1
};
// The whole file with its header comment; bans in list order.
std::string banFileText(const BanList& list);
// Fills `out` from the text; blank lines and lines starting with '#' are skipped,
// ended bans are dropped silently, and a damaged line is skipped and counted.
BanFileReport parseBanFile(std::string_view text, int64_t now, BanList& out);

// The ban file lives beside the log folder, in its parent folder.
std::string banFilePath(const std::string& logFolder);

// Reads the file; false with errno's value in `error` when it cannot be read (a
// missing file gives ENOENT), or EFBIG when it is over MAX_BAN_FILE.
bool readBanFile(const std::string& path, std::string& text, int& error);
// Writes a temporary file beside it, flushes it to disk and renames it over the file,
// so that a crash leaves either the old list or the new one.
bool writeBanFile(const std::string& path, const std::string& text, int& error);
