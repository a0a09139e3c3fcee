// The ban rules, the ban file's text and its safe write, then the server's one list.
//
// Sections:
//   rules         ranges, durations, times, reasons, the list
//   file          its lines, its text, reading and the safe write
//   server        the list in force, --bans-file, reload, the accept check
#include "operator/bans.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "server/accept.h"
#include "server/config.h"
#include "server/console.h"
#include "server/envelope.h"
#include "server/random.h"
#include "server/slots.h"
#include "server/text.h"

namespace {

constexpr const char* BAN_FILE_NAME = "qorn_bans.txt";  // where earlier versions kept it

bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

uint32_t maskOf(uint8_t bits) { return bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits); }

struct Unit {
    char letter;
    int64_t seconds;
};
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
    std::string out;
    for (char c : text.substr(0, most)) out.push_back((unsigned char)c < 0x20 || c == 0x7f ? '?' : c);
    if (text.size() > most) out += "...";
    return out;
}

}  // namespace

// ---- rules ---------------------------------------------------------------------

bool parseRange(std::string_view text, uint32_t& network, uint8_t& bits) {
    uint32_t address = 0;
    uint8_t prefix = 32;
    if (!rangeParts(text, address, prefix)) return false;
    bits = prefix;
    network = address & maskOf(bits);
    return true;
}

// The text with the leading zeros of every number dropped ("10.0.0.0/08" gives
// "10.0.0.0/8"), for a hint: a leading zero is refused, never read as octal or guessed.
std::string withoutLeadingZeros(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        bool numberStart = i == 0 || text[i - 1] < '0' || text[i - 1] > '9';
        bool moreDigits = i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9';
        if (text[i] == '0' && numberStart && moreDigits) {
            while (i + 1 < text.size() && text[i] == '0' && text[i + 1] >= '0' && text[i + 1] <= '9') ++i;
        }
        out.push_back(text[i]);
    }
    return out;
}

bool readRange(std::string_view text, uint32_t& network, uint8_t& bits, std::string& why) {
    uint32_t address = 0;
    uint8_t prefix = 32;
    if (!rangeParts(text, address, prefix)) {
        why = "not an IPv4 address or range: '" + printable(text, 64) + "'";
        std::string meant = withoutLeadingZeros(text);
        if (meant != text && rangeParts(meant, address, prefix) && prefix != 0 &&
            (address & maskOf(prefix)) == address)
            why = printable(text, 64) + " has a leading zero: did you mean " + meant + "?";
        return false;
    }
    if (prefix == 0) {
        why = std::string(text) + " is every address, which is not banned (to keep everyone out, stop the server)";
        return false;
    }
    if ((address & maskOf(prefix)) != address) {
        why = std::string(text) + " is not a network: did you mean " + rangeText(address & maskOf(prefix), prefix) + "?";
        return false;
    }
    network = address;
    bits = prefix;
    return true;
}

std::string rangeText(uint32_t network, uint8_t bits) {
    in_addr address{htonl(network)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return bits == 32 ? std::string(text) : std::string(text) + "/" + std::to_string(bits);
}

bool rangeCovers(uint32_t network, uint8_t bits, uint32_t address) {
    return (address & maskOf(bits)) == network;
}

bool parseDuration(std::string_view text, int64_t& seconds) {
    if (text == "forever") {
        seconds = BAN_FOREVER;
        return true;
    }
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
    if (sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
               &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &zone, &consumed) != 7 ||
        consumed != 20 || zone != 'Z')
        return false;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    seconds = int64_t(timegm(&parts));
    // Reject what timegm would quietly carry over, such as the 31st of April.
    return utcText(seconds) == text;
}

std::string cleanReason(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if ((unsigned char)c < 0x20 || c == 0x7f) c = ' ';
    size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    out = out.substr(first, out.find_last_not_of(' ') - first + 1);
    char cut[MAX_BAN_REASON + 1];
    copyToFixed(cut, sizeof cut, out);
    out = cut;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

bool banLive(const Ban& ban, int64_t now) { return ban.forever || now < ban.until; }

namespace {

// Twice the bans at most, so that a look rarely passes more than one taken place.
size_t indexPlaceOf(uint32_t network, uint8_t bits, size_t places) {
    uint64_t key = (uint64_t(network) << 6 | bits) * 0x9E3779B97F4A7C15ull;
    return size_t(key >> 32) & (places - 1);
}

void indexEntry(BanList& list, int entry) {
    const Ban& ban = list.entries[size_t(entry)];
    size_t places = list.index.size();
    size_t at = indexPlaceOf(ban.network, ban.bits, places);
    while (list.index[at] != 0) at = (at + 1) & (places - 1);
    list.index[at] = entry + 1;
    list.prefixes |= uint64_t(1) << ban.bits;
    if (!ban.forever && ban.until < list.firstEnd) list.firstEnd = ban.until;
}

void rebuildIndex(BanList& list) {
    size_t places = 64;
    while (places < size_t(list.count) * 2 + 2) places *= 2;
    list.index.assign(places, 0);
    list.prefixes = 0;
    list.firstEnd = INT64_MAX;
    for (int i = 0; i < list.count; ++i) indexEntry(list, i);
}

}  // namespace

int findBan(const BanList& list, uint32_t network, uint8_t bits) {
    size_t places = list.index.size();
    if (places == 0 || !(list.prefixes & (uint64_t(1) << bits))) return -1;
    for (size_t at = indexPlaceOf(network, bits, places); list.index[at] != 0; at = (at + 1) & (places - 1)) {
        int entry = list.index[at] - 1;
        if (list.entries[size_t(entry)].network == network && list.entries[size_t(entry)].bits == bits) return entry;
    }
    return -1;
}

int coveringBan(const BanList& list, uint32_t address, int64_t now) {
    int first = -1;
    for (int bits = 1; bits <= 32; ++bits) {
        if (!(list.prefixes & (uint64_t(1) << bits))) continue;
        int entry = findBan(list, address & maskOf(uint8_t(bits)), uint8_t(bits));
        if (entry >= 0 && (first < 0 || entry < first) && banLive(list.entries[size_t(entry)], now)) first = entry;
    }
    return first;
}

int putBan(BanList& list, const Ban& ban) {
    int index = findBan(list, ban.network, ban.bits);
    if (index >= 0) {
        uint32_t refused = list.entries[size_t(index)].refused;
        list.entries[size_t(index)] = ban;
        list.entries[size_t(index)].refused = refused;
        if (!ban.forever && ban.until < list.firstEnd) list.firstEnd = ban.until;
        return index;
    }
    if (list.count >= MAX_BANS) return -1;
    list.entries.resize(size_t(list.count));
    list.entries.push_back(ban);
    ++list.count;
    if (list.index.size() < size_t(list.count) * 2 + 2) {
        rebuildIndex(list);
    } else {
        indexEntry(list, list.count - 1);
    }
    return list.count - 1;
}

void removeBan(BanList& list, int index) {
    if (index < 0 || index >= list.count) return;
    list.entries.erase(list.entries.begin() + index);
    --list.count;
    rebuildIndex(list);
}

int dropEnded(BanList& list, int64_t now, std::string* ended) {
    if (now < list.firstEnd) return 0;  // a full list is not walked at every accept
    int kept = 0;
    for (int i = 0; i < list.count; ++i) {
        const Ban& ban = list.entries[size_t(i)];
        if (banLive(ban, now)) {
            if (kept != i) list.entries[size_t(kept)] = ban;
            ++kept;
        } else if (ended) {
            *ended += rangeText(ban.network, ban.bits) + "\n";
        }
    }
    int dropped = list.count - kept;
    if (dropped == 0) {
        rebuildIndex(list);  // finds the next end
        return 0;
    }
    list.count = kept;
    list.entries.resize(size_t(kept));
    rebuildIndex(list);
    return dropped;
}

// ---- file ----------------------------------------------------------------------

namespace {

const char* const BAN_FILE_HEADER[] = {
    "# qorn_server bans, one a line: ADDRESS[/BITS] UNTIL ADDED REASON",
    "# UNTIL and ADDED are UTC; UNTIL \"forever\" lasts until lifted, ADDED may be left",
    "# out. After editing, reload the server (systemctl reload, or SIGHUP) before",
    "# the next ban, or the ban is refused so that the edit is not lost. Lines the",
    "# server cannot read are kept as they are and reported at start.",
};

// The shape of a UTC time, so that a mistyped ADDED is reported rather than read as
// the first word of the reason.
bool looksLikeUtc(std::string_view word) { return word.size() == 20 && word[10] == 'T' && word.back() == 'Z'; }

// The lines the file will hold, in order: a new file's header, the lines read (each
// range's ban at its first line, a lifted ban's line gone), then bans made since.
std::vector<BanFileLine> fileLines(const BanList& list) {
    std::vector<BanFileLine> lines;
    if (list.layout.empty())
        for (const char* text : BAN_FILE_HEADER) lines.push_back(BanFileLine{text});
    std::vector<bool> placed(size_t(list.count), false);
    auto place = [&](int index) {
        placed[size_t(index)] = true;
        lines.push_back(BanFileLine{"", list.entries[size_t(index)].network, list.entries[size_t(index)].bits, true});
    };
    for (const BanFileLine& line : list.layout) {
        if (!line.ban) {
            lines.push_back(line);
            continue;
        }
        int index = findBan(list, line.network, line.bits);
        if (index >= 0 && !placed[size_t(index)]) place(index);
    }
    for (int i = 0; i < list.count; ++i)
        if (!placed[size_t(i)]) place(i);
    return lines;
}

}  // namespace

std::string banLine(const Ban& ban) {
    std::string line = rangeText(ban.network, ban.bits) + " " + (ban.forever ? std::string("forever") : utcText(ban.until)) +
                       " " + (ban.addedKnown ? utcText(ban.added) : std::string("-"));
    if (ban.reason[0]) line += std::string(" ") + ban.reason;
    return line;
}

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
    std::string cleaned = cleanReason(reason);
    copyToFixed(ban.reason, sizeof ban.reason, cleaned);
    out = ban;
    return true;
}

std::string banFileText(const BanList& list) {
    std::string text;
    for (const BanFileLine& line : fileLines(list)) {
        text += line.ban ? banLine(list.entries[size_t(findBan(list, line.network, line.bits))]) : line.text;
        text.push_back('\n');
    }
    return text;
}

BanFileReport parseBanFile(std::string_view text, int64_t now, BanList& out, int capacity) {
    BanFileReport report;
    if (capacity > MAX_BANS) capacity = MAX_BANS;
    out.count = 0;
    out.entries.clear();
    out.index.clear();
    out.prefixes = 0;
    out.firstEnd = INT64_MAX;
    out.layout.clear();
    int number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++number;
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos || line[first] == '#') {
            out.layout.push_back(BanFileLine{std::string(line)});
            continue;
        }
        Ban ban;
        std::string why;
        if (parseBanLine(line, ban, &why)) {
            if (!banLive(ban, now)) continue;  // ended: its line goes at the next save
            if (out.count >= capacity && findBan(out, ban.network, ban.bits) < 0) {
                ++report.beyond;
                out.layout.push_back(BanFileLine{std::string(line)});
                continue;
            }
            putBan(out, ban);
            out.layout.push_back(BanFileLine{"", ban.network, ban.bits, true});
            continue;
        }
        out.layout.push_back(BanFileLine{std::string(line)});
        if (report.ignored++ == 0) report.firstIgnored = number;
        if (report.ignored <= MAX_BAN_NOTES) report.notes += "line " + std::to_string(number) + ": " + why + "\n";
    }
    report.loaded = out.count;
    return report;
}

std::string banFileRefusal(const BanFileReport& report, int capacity) {
    if (report.beyond == 0) return {};
    return "holds " + std::to_string(report.beyond) + " ban(s) more than the " +
           std::to_string(capacity > MAX_BANS ? MAX_BANS : capacity) + " the server holds";
}

std::string banFilePath(const std::string& logFolder) {
    std::string folder = logFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    size_t cut = folder.rfind('/');
    if (cut == std::string::npos) return BAN_FILE_NAME;       // a relative log folder: its parent is here
    if (cut == 0) return std::string("/") + BAN_FILE_NAME;  // a folder in the root
    return folder.substr(0, cut) + "/" + BAN_FILE_NAME;
}

namespace {

constexpr int BAN_READ_ATTEMPTS = 4;  // readings of a file that changes under them

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// One reading: 1 done, 0 the file changed while it was read, -1 failed (`error`).
int readOnce(const std::string& path, std::string& text, int& error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat before {}, after {};
    if (fstat(fd, &before) != 0) {
        error = errno;
        close(fd);
        return -1;
    }
    text.clear();
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            close(fd);
            return -1;
        }
        if (n == 0) break;
        text.append(chunk, size_t(n));
        if (text.size() > MAX_BAN_FILE) {
            error = EFBIG;
            close(fd);
            return -1;
        }
    }
    bool steady = fstat(fd, &after) == 0 && sameFile(before, after) && off_t(text.size()) == after.st_size;
    close(fd);
    return steady ? 1 : 0;
}

}  // namespace

bool readBanFile(const std::string& path, std::string& text, int& error) {
    for (int attempt = 0; attempt < BAN_READ_ATTEMPTS; ++attempt) {
        int result = readOnce(path, text, error);
        if (result > 0) return true;
        if (result < 0) return false;
        if (attempt + 1 < BAN_READ_ATTEMPTS) usleep(2000);  // a writer in the middle of its writes
    }
    text.clear();
    error = EAGAIN;
    return false;
}

std::string banReadFailure(int error) {
    if (error == EFBIG) return "is over " + std::to_string(MAX_BAN_FILE) + " bytes";
    if (error == EAGAIN) return "kept changing while it was read";
    if (error == ENOENT) return "is missing";
    return "cannot be read (error " + std::to_string(error) + ")";
}

namespace {

std::string folderOf(const std::string& path) {
    size_t cut = path.rfind('/');
    if (cut == std::string::npos) return ".";
    return cut == 0 ? "/" : path.substr(0, cut);
}

}  // namespace

std::string banFileTarget(const std::string& path) {
    std::string target = path;
    for (int hop = 0; hop < 40; ++hop) {  // the kernel's own limit on links in a row
        struct stat info {};
        if (lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return target;
        char link[4096];
        ssize_t n = readlink(target.c_str(), link, sizeof link - 1);
        if (n <= 0) return target;
        std::string to(link, size_t(n));
        if (to[0] != '/') to = folderOf(target) + "/" + to;
        target = to;
    }
    return target;
}

std::string banSaveFault(const std::string& path) {
    std::string target = banFileTarget(path);
    std::string via = target == path ? "" : " (the link's target " + target + ")";
    struct stat info {};
    if (lstat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return "something that is not a file is in the way" + via;
    std::string folder = folderOf(target);
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return "there is no folder " + folder + via;
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        return "its folder " + folder + " cannot be written (" + strerror(errno) + ")" + via;
    return {};
}

namespace {

// "qorn_bans.txt.3f9c0a17d2e4b861.new" beside the file: a planted link at a fixed
// name could otherwise turn a save into a write over the link's target.
bool openTemporary(const std::string& path, std::string& temporary, int& fd, int& error) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        uint64_t random = 0;
        if (!drawRandom(&random, sizeof random)) {
            error = errno ? errno : EIO;
            return false;
        }
        char suffix[32];
        snprintf(suffix, sizeof suffix, ".%016llx.new", (unsigned long long)random);
        temporary = path + suffix;
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd >= 0) return true;
        error = errno;
        if (error != EEXIST) return false;
    }
    return false;
}

}  // namespace

bool writeBanFile(const std::string& linkOrPath, const std::string& text, int& error) {
    const std::string path = banFileTarget(linkOrPath);
    std::string temporary;
    int fd = -1;
    if (!openTemporary(path, temporary, fd, error)) return false;
    size_t done = 0;
    errno = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    bool written = done == text.size() && fsync(fd) == 0;
    if (!written) error = errno ? errno : EIO;
    if (close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && rename(temporary.c_str(), path.c_str()) != 0) {
        written = false;
        error = errno;
    }
    if (!written) {
        unlink(temporary.c_str());
        return false;
    }
    // The rename itself lasts only once the folder is on disk too.
    int dir = open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

// ---- server ----------------------------------------------------------------------

namespace {

BanList serverList;        // the bans in force
BanList readList;          // a reload's reading, before it is taken
std::string unreadable;    // why the file could not be read; changes wait until a reading works
bool knownPresent = false; // the file existed when it was last read or written
uint64_t knownDigest = 0;  // and held text of this digest
uint64_t damageShown = 0;  // the digest of the file whose damaged lines were last printed

uint64_t digestOf(std::string_view text) {
    uint64_t hash = 1469598103934665603ull;  // FNV-1a: enough to notice an edit
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

enum Reading { READING_TAKEN, READING_MISSING, READING_REFUSED };

// Its damaged lines, once per change of the file: a reload of the same file (a storm
// of them, or systemctl reload in a loop) says nothing new.
void reportDamage(const BanFileReport& report, uint64_t digest) {
    if (report.ignored == 0 || digest == damageShown) return;
    damageShown = digest;
    const char* path = config.bansFile.c_str();
    logLine("!! ban file %s is damaged: %d line(s) ignored, the first is line %d", path, report.ignored,
            report.firstIgnored);
    for (size_t start = 0; start < report.notes.size();) {
        size_t end = report.notes.find('\n', start);
        logLine("!!   %s -- kept in the file as it is", report.notes.substr(start, end - start).c_str());
        start = end + 1;
    }
    if (report.ignored > MAX_BAN_NOTES) logLine("!!   and %d more", report.ignored - MAX_BAN_NOTES);
}

// Reads the whole file into `out`, which is only taken when every ban in it fits.
// A file that cannot be read or held whole leaves changes refused until a reading
// works; `failure` then says why ("is over 1048576 bytes").
Reading readServerFile(int64_t now, BanList& out, std::string& failure) {
    const std::string& path = config.bansFile;
    std::string text;
    int error = 0;
    if (!readBanFile(path, text, error)) {
        failure = banReadFailure(error);
        if (error == ENOENT) return READING_MISSING;
    } else {
        BanFileReport report = parseBanFile(text, now, out);
        failure = banFileRefusal(report);
        if (failure.empty()) {
            unreadable.clear();
            knownPresent = true;
            knownDigest = digestOf(text);
            reportDamage(report, knownDigest);
            return READING_TAKEN;
        }
    }
    unreadable = "the ban file " + path + " " + failure +
                 " -- bans cannot be changed until it is fixed and the server reloaded";
    return READING_REFUSED;
}

// True when the file is no longer what the server last read or wrote: an edit that
// a save would overwrite.
bool fileChanged() {
    std::string text;
    int error = 0;
    bool present = readBanFile(config.bansFile, text, error);
    if (!present && error != ENOENT) return true;
    return present != knownPresent || (present && digestOf(text) != knownDigest);
}

uint32_t slotAddress(const ClientSlot& slot) {
    in_addr address{};
    return inet_pton(AF_INET, slot.address, &address) == 1 ? ntohl(address.s_addr) : 0;
}

bool slotCovered(const ClientSlot& slot, uint32_t network, uint8_t bits) {
    return slot.inUse && rangeCovers(network, bits, slotAddress(slot));
}

// Whether one of the marked bans covers the address: one look per prefix in use.
bool coveredByMarked(const BanList& list, const std::vector<bool>& marked, uint32_t address, int64_t now) {
    for (int bits = 1; bits <= 32; ++bits) {
        if (!(list.prefixes & (uint64_t(1) << bits))) continue;
        int entry = findBan(list, address & maskOf(uint8_t(bits)), uint8_t(bits));
        if (entry >= 0 && marked[size_t(entry)] && banLive(list.entries[size_t(entry)], now)) return true;
    }
    return false;
}

}  // namespace

std::string openBans(int64_t now) {
    if (!bansKept()) {
        logLine("0 ban(s) in force, not kept (no --bans-file): a ban lasts for this run only");
        std::string earlier = banFilePath(config.logFolder);
        if (access(earlier.c_str(), F_OK) == 0)
            logLine("!! %s holds bans of an earlier version and is not read: start with --bans-file %s to keep them",
                    earlier.c_str(), earlier.c_str());
        return {};
    }
    std::string failure;
    Reading reading = readServerFile(now, serverList, failure);
    if (reading == READING_REFUSED)
        return "ban file " + config.bansFile + " " + failure +
               ": the server does not start with fewer bans than its file holds (fix the file, or move it away to "
               "start with none)";
    if (reading == READING_MISSING) {
        knownPresent = false;
        knownDigest = 0;
    }
    logLine("%d ban(s) in force, kept in %s", serverList.count, config.bansFile.c_str());
    return {};
}

BanReload reloadBans(int64_t now) {
    BanReload result;
    if (!bansKept()) {
        result.read = true;
        result.inForce = serverBans(now).count;
        return result;
    }
    const std::string& path = config.bansFile;
    Reading reading = readServerFile(now, readList, result.failure);
    if (reading == READING_MISSING) {
        // Moved away by mistake, or on its way back: nobody is let in for it. A save
        // writes the file anew with the bans in force.
        int inForce = serverBans(now).count;
        unreadable.clear();
        knownPresent = false;
        knownDigest = 0;
        logLine("!! ban file %s is missing -- the %d ban(s) in force are kept (to lift them all, leave an empty file)",
                path.c_str(), inForce);
    } else if (reading == READING_REFUSED) {
        logLine("!! ban file %s %s -- ignored", path.c_str(), result.failure.c_str());
        logLine("!! bans cannot be changed until it is fixed and the server reloaded (systemctl reload, or SIGHUP)");
    }
    if (reading != READING_TAKEN) {
        readList = BanList();
        result.inForce = serverBans(now).count;
        return result;
    }
    result.read = true;
    std::vector<bool> fresh(size_t(readList.count), false);
    for (int i = 0; i < readList.count; ++i) {
        Ban& ban = readList.entries[size_t(i)];
        int before = findBan(serverList, ban.network, ban.bits);
        if (before >= 0) ban.refused = serverList.entries[size_t(before)].refused;
        fresh[size_t(i)] = before < 0;
        result.added += fresh[size_t(i)];
    }
    for (int i = 0; i < serverList.count; ++i)
        result.lifted += findBan(readList, serverList.entries[size_t(i)].network, serverList.entries[size_t(i)].bits) < 0;
    std::swap(serverList, readList);
    readList = BanList();  // a large list's memory goes back
    if (result.added > 0) {
        // One look per connection, however many bans are new.
        for (int i = 0; i < MAX_SLOTS; ++i) {
            if (!slots[i].inUse || !coveredByMarked(serverList, fresh, slotAddress(slots[i]), now)) continue;
            ++result.closed;
            if (slots[i].kind == KIND_SIGNALING) sendError(i, BANNED_KICK_TEXT);
            disconnectSlot(i);
        }
    }
    result.inForce = serverList.count;
    return result;
}

bool bansKept() { return !config.bansFile.empty(); }

const std::string& bansFile() { return config.bansFile; }

std::string banChangeRefusal() {
    if (!bansKept()) return {};
    if (!unreadable.empty()) return unreadable;
    if (fileChanged())
        return "the ban file " + config.bansFile +
               " was changed since the server read it -- reload first (systemctl reload, or SIGHUP), so that the edit "
               "is not lost";
    return {};
}

BanList& serverBans(int64_t now) {
    std::string ended;
    if (serverList.count == 0 || dropEnded(serverList, now, &ended) == 0) return serverList;
    for (size_t start = 0; start < ended.size();) {
        size_t end = ended.find('\n', start);
        logLine("ban on %s ended", ended.substr(start, end - start).c_str());
        start = end + 1;
    }
    saveServerBans();
    return serverList;
}

bool saveServerBans() {
    if (!bansKept()) return true;
    const std::string& path = config.bansFile;
    if (std::string refusal = banChangeRefusal(); !refusal.empty()) {
        logLine("!! the bans were not saved: %s", refusal.c_str());
        return false;
    }
    std::string text = banFileText(serverList);
    int error = 0;
    if (text.size() > MAX_BAN_FILE) {
        logLine("!! the bans were not saved: %s would pass %zu bytes", path.c_str(), MAX_BAN_FILE);
        return false;
    }
    if (!writeBanFile(path, text, error)) {
        logLine("!! the bans could not be saved to %s (error %d)", path.c_str(), error);
        return false;
    }
    serverList.layout = fileLines(serverList);
    knownPresent = true;
    knownDigest = digestOf(text);
    return true;
}

int closeCoveredConnections(uint32_t network, uint8_t bits) {
    int covered = 0;
    for (const ClientSlot& slot : slots) covered += slotCovered(slot, network, bits);
    // A closed connection may take others with it (a pipe's partner), so each slot
    // is looked at again when its turn comes.
    for (int i = 0; i < MAX_SLOTS; ++i) {
        if (!slotCovered(slots[i], network, bits)) continue;
        if (slots[i].kind == KIND_SIGNALING) sendError(i, BANNED_KICK_TEXT);
        disconnectSlot(i);
    }
    return covered;
}

bool refuseBanned(int fd, uint32_t address) {
    if (serverList.count == 0) return false;
    int64_t now = wallNow();
    BanList& list = serverBans(now);
    int index = coveringBan(list, ntohl(address), now);
    if (index < 0) return false;
    ++list.entries[size_t(index)].refused;
    refusePlayer(fd, REFUSED_BANNED, BANNED_TEXT);
    return true;
}
