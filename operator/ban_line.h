// One ban's text: IPv4 ranges, durations, UTC times, reasons, and the ban file's line
// that holds a ban. Pure functions on a wall-clock time passed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr size_t MAX_BAN_REASON = 120;            // bytes of a reason
constexpr int64_t BAN_FOREVER = -1;               // the duration "forever" from parseDuration
constexpr int64_t MAX_BAN_SECONDS = 3650 * 86400; // longest timed ban; longer ones are "forever"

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
// The netmask of a /bits prefix, host byte order (0 for /0).
uint32_t rangeMask(uint8_t bits);

// One file line: "RANGE UNTIL ADDED REASON", UNTIL being a UTC time or "forever" and
// ADDED a UTC time or "-". Fields are parted by runs of spaces and tabs; ADDED may be
// left out. A line that is not a ban says why in `why`.
std::string banLine(const Ban& ban);
bool parseBanLine(std::string_view line, Ban& out, std::string* why = nullptr);
