// One ban's text: ranges, durations, UTC times, reasons, and the line of the ban file
// that holds a ban. Pure functions, tested without a server.
#include "operator/ban_line.h"

#include <arpa/inet.h>

#include <cstdio>
#include <ctime>

#include "server/text.h"

namespace {

// Turns the pieces of one ban into values and back into text. rangeParts holds the strict address
// syntax; parseRange builds on it and quietly clears host bits, while readRange refuses them and
// explains why. parseBanLine splits a line with nextField and hands the pieces to readRange,
// parseUtc and cleanReason, and banLine writes the fields in the same order so that they can be
// read again. Addresses are held in host byte order, so masks apply to them directly.
bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

struct Unit {
    char letter;
    int64_t seconds;
};
// Ordered from largest to smallest because durationText takes the first unit that divides evenly;
// parseDuration looks up the letter and does not depend on the order.
const Unit UNITS[] = {{'w', 604800}, {'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view skipBlanks(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && isBlank(text[at])) ++at;
    return text.substr(at);
}

// Splits off the next field; `rest` keeps what follows the blanks after it.
std::string_view nextField(std::string_view& rest) {
    rest = skipBlanks(rest);
    size_t end = 0;
    while (end < rest.size() && !isBlank(rest[end])) ++end;
    std::string_view word = rest.substr(0, end);
    rest = skipBlanks(rest.substr(end));
    return word;
}

// The address as written and the prefix; false when either is not well formed.
bool rangeParts(std::string_view text, uint32_t& address, uint8_t& bits) {
    std::string_view written = text;
    int prefix = 32;
    size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
        std::string_view count = text.substr(slash + 1);
        // "/08" is refused rather than guessed at: "/00" once read as /0, everyone.
        if (!allDigits(count) || count.size() > 2 || (count.size() == 2 && count[0] == '0')) return false;
        // One or two digits are certain by now, so stoi cannot throw.
        prefix = std::stoi(std::string(count));
        if (prefix > 32) return false;
        written = text.substr(0, slash);
    }
    // inet_pton takes only the four-part dotted form, so "10.1" is refused.
    if (written.size() > 15) return false;
    in_addr parsed{};
    if (inet_pton(AF_INET, std::string(written).c_str(), &parsed) != 1) return false;
    address = ntohl(parsed.s_addr);
    bits = uint8_t(prefix);
    return true;
}

// Text from a file or a peer made fit for one console line.
std::string printable(std::string_view text, size_t most) {
    // Control characters become '?', so a newline or an escape sequence in the text cannot break
    // up or restyle the console line. The result can be three characters longer than `most`
    // because of the dots.
    std::string out;
    for (char c : text.substr(0, most)) out.push_back((unsigned char)c < 0x20 || c == 0x7f ? '?' : c);
    if (text.size() > most) out += "...";
    return out;
}

// The shape of a UTC time, so that a mistyped ADDED is reported rather than read as
// the first word of the reason.
bool looksLikeUtc(std::string_view word) { return word.size() == 20 && word[10] == 'T' && word.back() == 'Z'; }

// The text with the leading zeros of every number dropped ("10.0.0.0/08" gives
// "10.0.0.0/8"), for a hint: a leading zero is refused, never read as octal or guessed.
std::string withoutLeadingZeros(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        bool numberStart = i == 0 || text[i - 1] < '0' || text[i - 1] > '9';
        bool moreDigits = i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9';
        // Stops at the last digit of a run, so "000" becomes "0" and not nothing, while a zero
        // inside a number such as 100 stays.
        if (text[i] == '0' && numberStart && moreDigits) {
            while (i + 1 < text.size() && text[i] == '0' && text[i + 1] >= '0' && text[i + 1] <= '9') ++i;
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace

// Zero bits is a case of its own because shifting a 32-bit value by 32 is undefined in C++. 24
// bits gives 0xFFFFFF00; `bits` must not exceed 32.
uint32_t rangeMask(uint8_t bits) { return bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits); }

bool parseRange(std::string_view text, uint32_t& network, uint8_t& bits) {
    uint32_t address = 0;
    uint8_t prefix = 32;
    if (!rangeParts(text, address, prefix)) return false;
    bits = prefix;
    network = address & rangeMask(bits);
    return true;
}

// The strict reading, for bans: no /0 and no host bits. `network` and `bits` are set only on
// success, `why` only on failure.
bool readRange(std::string_view text, uint32_t& network, uint8_t& bits, std::string& why) {
    uint32_t address = 0;
    uint8_t prefix = 32;
    if (!rangeParts(text, address, prefix)) {
        why = "not an IPv4 address or range: '" + printable(text, 64) + "'";
        std::string meant = withoutLeadingZeros(text);
        if (meant != text && rangeParts(meant, address, prefix) && prefix != 0 &&
            (address & rangeMask(prefix)) == address)
            why = printable(text, 64) + " has a leading zero: did you mean " + meant + "?";
        return false;
    }
    if (prefix == 0) {
        why = std::string(text) + " is every address, which is not banned (to keep everyone out, stop the server)";
        return false;
    }
    if ((address & rangeMask(prefix)) != address) {
        why = std::string(text) + " is not a network: did you mean " + rangeText(address & rangeMask(prefix), prefix) + "?";
        return false;
    }
    network = address;
    bits = prefix;
    return true;
}

// A single address is written without "/32"; rangeParts assumes 32 when there is no slash, so the
// text reads back as the same range.
std::string rangeText(uint32_t network, uint8_t bits) {
    in_addr address{htonl(network)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return bits == 32 ? std::string(text) : std::string(text) + "/" + std::to_string(bits);
}

bool rangeCovers(uint32_t network, uint8_t bits, uint32_t address) {
    return (address & rangeMask(bits)) == network;
}

bool parseDuration(std::string_view text, int64_t& seconds) {
    if (text == "forever") {
        seconds = BAN_FOREVER;
        return true;
    }
    // Allows one to nine digits and a unit letter, so "90m" gives 5400 and a bare "90" is refused.
    if (text.size() < 2 || text.size() > 10) return false;
    std::string_view digits = text.substr(0, text.size() - 1);
    if (!allDigits(digits)) return false;
    for (const Unit& unit : UNITS) {
        if (text.back() != unit.letter) continue;
        int64_t value = std::stoll(std::string(digits)) * unit.seconds;  // at most 9 digits: no overflow
        if (value <= 0 || value > MAX_BAN_SECONDS) return false;
        seconds = value;
        return true;
    }
    return false;
}

// Uses the largest unit that divides exactly, so nothing is rounded: 5400 gives "90m", 7200 gives
// "2h" and 5401 stays "5401s".
std::string durationText(int64_t seconds) {
    if (seconds == BAN_FOREVER) return "forever";
    for (const Unit& unit : UNITS)
        if (seconds > 0 && seconds % unit.seconds == 0)
            return std::to_string(seconds / unit.seconds) + unit.letter;
    return std::to_string(seconds) + "s";
}

std::string utcText(int64_t seconds) {
    time_t when = time_t(seconds);
    tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    // tm counts years from 1900 and months from 0. A four-digit year gives exactly 20 characters,
    // the length parseUtc demands; the larger buffer leaves room for longer years.
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
             parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

bool parseUtc(std::string_view text, int64_t& seconds) {
    if (text.size() != 20) return false;
    tm parts{};
    char zone = 0;
    int consumed = 0;
    std::string copy(text);
    // %n is not counted among the seven conversions; it records how far the scan got, and 20
    // proves that nothing was left over.
    if (sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
               &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &zone, &consumed) != 7 ||
        consumed != 20 || zone != 'Z')
        return false;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    // Assigned before the last check, so `seconds` can change even when the result is false.
    // Writing the time back also catches spaces or signs that sscanf lets through: 2026-02-30
    // comes back as 2026-03-02 and is refused.
    seconds = int64_t(timegm(&parts));
    // Reject what timegm would quietly carry over, such as the 31st of April.
    return utcText(seconds) == text;
}

std::string cleanReason(std::string_view text) {
    std::string out(text);
    // Newlines turn into spaces as well, since a reason holding one would split its ban over two
    // lines of the file.
    for (char& c : out)
        if ((unsigned char)c < 0x20 || c == 0x7f) c = ' ';
    size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    out = out.substr(first, out.find_last_not_of(' ') - first + 1);
    // The cut to MAX_BAN_REASON can fall just after a space between words, so trailing spaces are
    // trimmed a second time.
    char cut[MAX_BAN_REASON + 1];
    copyToFixed(cut, sizeof cut, out);
    out = cut;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The end is exclusive: a ban whose `until` equals `now` is already over.
bool banLive(const Ban& ban, int64_t now) { return ban.forever || now < ban.until; }

std::string banLine(const Ban& ban) {
    std::string line = rangeText(ban.network, ban.bits) + " " + (ban.forever ? std::string("forever") : utcText(ban.until)) +
                       " " + (ban.addedKnown ? utcText(ban.added) : std::string("-"));
    if (ban.reason[0]) line += std::string(" ") + ban.reason;
    return line;
}

// Works on a local Ban and copies it to `out` at the very end, so a refused line leaves the
// caller's ban untouched. `why` may be null.
bool parseBanLine(std::string_view line, Ban& out, std::string* why) {
    std::string unused;
    std::string& problem = why ? *why : unused;
    while (!line.empty() && (line.back() == '\r' || isBlank(line.back()))) line.remove_suffix(1);
    std::string_view rest = line;
    std::string_view range = nextField(rest), until = nextField(rest);
    Ban ban;
    if (!readRange(range, ban.network, ban.bits, problem)) return false;
    if (until == "forever") {
        ban.forever = true;
    } else if (parseUtc(until, ban.until)) {
        ban.forever = false;
    } else {
        problem = until.empty() ? std::string("no UNTIL after the range (a UTC time, or forever)")
                                : "UNTIL '" + printable(until, 40) + "' is neither a UTC time such as " +
                                      "2026-12-19T10:30:00Z nor forever";
        return false;
    }
    std::string_view reason = rest;
    std::string_view added = nextField(rest);
    if (added == "-") {
        ban.addedKnown = false;
        reason = rest;
    } else if (parseUtc(added, ban.added)) {
        ban.addedKnown = true;
        reason = rest;
    } else if (looksLikeUtc(added)) {
        problem = "ADDED '" + printable(added, 40) + "' is not a UTC time";
        return false;
    } else {
        ban.addedKnown = false;  // left out: what follows UNTIL is the reason
    }
    // Cleaned on reading as well, so a reason typed into the file by hand meets the same limits
    // before it is stored.
    std::string cleaned = cleanReason(reason);
    copyToFixed(ban.reason, sizeof ban.reason, cleaned);
    out = ban;
    return true;
}
