/*
 * Keeps bans on IPv4 ranges in a fixed array with a count and converts them to and from the text
 * of the ban file. Text from readBanFile is what parseBanFile turns into entries through
 * parseBanLine and putBan; going back, banFileText builds the whole file and writeBanFile replaces
 * the old one with it. Networks are held in host byte order with the bits outside the prefix
 * cleared, and the comparisons rely on that. The functions share no state: the list and the
 * current time are passed in, so one `now` can serve a whole pass.
 */
#include "server/bans.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "server/slots.h"

namespace {

bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Shifting a 32-bit value by 32 is undefined, so a prefix of 0 has its own case. 24 gives
// 0xFFFFFF00; `bits` must not pass 32.
uint32_t maskOf(uint8_t bits) { return bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits); }

struct Unit {
    char letter;
    int64_t seconds;
};
// Largest unit first: durationText takes the first one that divides evenly, so another order would
// turn "1d" into "24h".
const Unit UNITS[] = {{'w', 604800}, {'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};

// Splits off the text up to the next space; `rest` keeps what follows that space.
std::string_view nextWord(std::string_view& rest) {
    // Without a space the whole text is the word. Two spaces in a row yield an empty word, which
    // the range and time parsers refuse.
    size_t space = rest.find(' ');
    std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    return word;
}

}  // namespace

bool parseRange(std::string_view text, uint32_t& network, uint8_t& bits) {
    std::string_view address = text;
    int prefix = 32;
    size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
        std::string_view count = text.substr(slash + 1);
        if (!allDigits(count) || count.size() > 2) return false;
        prefix = std::stoi(std::string(count));
        if (prefix > 32) return false;
        address = text.substr(0, slash);
    }
    // inet_pton takes only the four-part dotted form, so "10.1" is refused.
    if (address.size() > 15) return false;
    in_addr parsed{};
    if (inet_pton(AF_INET, std::string(address).c_str(), &parsed) != 1) return false;
    bits = uint8_t(prefix);
    network = ntohl(parsed.s_addr) & maskOf(bits);
    return true;
}

std::string rangeText(uint32_t network, uint8_t bits) {
    in_addr address{htonl(network)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return bits == 32 ? std::string(text) : std::string(text) + "/" + std::to_string(bits);
}

// Only the address is masked here. A network with bits set outside its prefix would match nothing,
// so it has to come in the form parseRange leaves.
bool rangeCovers(uint32_t network, uint8_t bits, uint32_t address) {
    return (address & maskOf(bits)) == network;
}

// Takes one number and one unit: "90m" is 5400 seconds, while "1h30m" fails the digit test and
// "0s" the range test. `seconds` is left alone on failure.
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

// Picks the largest unit that divides evenly: 5400 leaves a remainder for weeks, days and hours,
// so it prints as "90m". Zero and negative values fall through to plain seconds.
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

// The scan has to convert seven fields and end exactly at byte 20; %n is not counted among the
// seven. `seconds` is already written when the last comparison refuses the text, so use it only
// after true.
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
    // Printing the result again also catches loose spellings that sscanf accepts, such as " 5" for
    // "05".
    seconds = int64_t(timegm(&parts));
    // Reject what timegm would quietly carry over, such as the 31st of April.
    return utcText(seconds) == text;
}

// Control bytes become spaces, so a reason cannot break the one-line format of the ban file. A
// text of nothing but blanks gives an empty reason.
std::string cleanReason(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if ((unsigned char)c < 0x20 || c == 0x7f) c = ' ';
    size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    out = out.substr(first, out.find_last_not_of(' ') - first + 1);
    // NUL bytes are spaces by now, so reading the buffer back as a C string does not stop early.
    // The cut can fall just after a space, hence the second trim at the end.
    char cut[MAX_BAN_REASON + 1];
    copyToFixed(cut, sizeof cut, out);
    out = cut;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The end is exclusive: a ban until 1000 is live at 999 and over at 1000.
bool banLive(const Ban& ban, int64_t now) { return ban.until == BAN_FOREVER || now < ban.until; }

int findBan(const BanList& list, uint32_t network, uint8_t bits) {
    for (int i = 0; i < list.count; ++i)
        if (list.entries[i].network == network && list.entries[i].bits == bits) return i;
    return -1;
}

// The first live match in list order wins, even if a later entry is narrower. Ended bans are
// passed over here, so a correct answer does not depend on dropEnded having run.
int coveringBan(const BanList& list, uint32_t address, int64_t now) {
    for (int i = 0; i < list.count; ++i) {
        const Ban& ban = list.entries[i];
        if (banLive(ban, now) && rangeCovers(ban.network, ban.bits, address)) return i;
    }
    return -1;
}

// A range already listed is replaced in place, which works even when the list is full; only a new
// range can get -1.
int putBan(BanList& list, const Ban& ban) {
    int index = findBan(list, ban.network, ban.bits);
    if (index >= 0) {
        // The assignment overwrites the whole entry, so the running count is saved first and put
        // back.
        uint32_t refused = list.entries[index].refused;
        list.entries[index] = ban;
        list.entries[index].refused = refused;
        return index;
    }
    if (list.count >= MAX_BANS) return -1;
    list.entries[list.count] = ban;
    return list.count++;
}

// Later entries move down one place to keep the order, so indexes past the removed one are stale
// afterwards.
void removeBan(BanList& list, int index) {
    if (index < 0 || index >= list.count) return;
    for (int i = index; i + 1 < list.count; ++i) list.entries[i] = list.entries[i + 1];
    --list.count;
    list.entries[list.count] = Ban{};
}

// Appends one range a line to `ended` without clearing it; null means the caller wants only the
// count.
int dropEnded(BanList& list, int64_t now, std::string* ended) {
    int dropped = 0;
    for (int i = 0; i < list.count;) {
        const Ban& ban = list.entries[i];
        if (banLive(ban, now)) {
            ++i;
            continue;
        }
        // `ban` refers to the slot that removeBan is about to overwrite, so its text is taken
        // first. `i` then stays put, because the next entry has moved into that slot.
        if (ended) *ended += rangeText(ban.network, ban.bits) + "\n";
        removeBan(list, i);
        ++dropped;
    }
    return dropped;
}

// The reason comes last because it may contain spaces. The refused count is not part of the line.
std::string banLine(const Ban& ban) {
    std::string line = rangeText(ban.network, ban.bits) + " " +
                       (ban.until == BAN_FOREVER ? std::string("forever") : utcText(ban.until)) + " " +
                       utcText(ban.added);
    if (ban.reason[0]) line += std::string(" ") + ban.reason;
    return line;
}

bool parseBanLine(std::string_view line, Ban& out) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    std::string_view rest = line;
    // These run in order, each shortening `rest`; what remains is the reason with its inner
    // spaces.
    std::string_view range = nextWord(rest), until = nextWord(rest), added = nextWord(rest);
    Ban ban;
    if (!parseRange(range, ban.network, ban.bits)) return false;
    if (until == "forever") {
        ban.until = BAN_FOREVER;
    } else if (!parseUtc(until, ban.until)) {
        return false;
    }
    if (!parseUtc(added, ban.added)) return false;
    std::string reason = cleanReason(rest);
    copyToFixed(ban.reason, sizeof ban.reason, reason);
    // Assigned only once every field has parsed, so a bad line leaves `out` as it was.
    out = ban;
    return true;
}

std::string banFileText(const BanList& list) {
    std::string text =
        "# qorn_server bans, one a line: ADDRESS[/BITS] UNTIL ADDED REASON\n"
        "# UNTIL and ADDED are UTC; UNTIL \"forever\" lasts until lifted. The server\n"
        "# rewrites this file on every change: edit it only while the server is stopped.\n";
    for (int i = 0; i < list.count; ++i) text += banLine(list.entries[i]) + "\n";
    return text;
}

// Resetting the count is enough to empty the list, since lookups stop there. If a range appears
// twice, the later line replaces the earlier and `loaded` counts it once.
BanFileReport parseBanFile(std::string_view text, int64_t now, BanList& out) {
    BanFileReport report;
    out.count = 0;
    int number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++number;
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos || line[first] == '#') continue;
        Ban ban;
        // A well-formed ban that has ended counts as taken but is not stored; a malformed line, or
        // a new range for a full list, counts as ignored.
        bool taken = parseBanLine(line, ban) && (!banLive(ban, now) || putBan(out, ban) >= 0);
        // Line numbers start at 1 and include blank and comment lines, so they match what an
        // editor shows.
        if (!taken && report.ignored++ == 0) report.firstIgnored = number;
    }
    report.loaded = out.count;
    return report;
}

// Puts the file beside the log folder, not in it: "/srv/logs/" gives "/srv/" plus the name.
// Trailing slashes go first, or the cut would land inside the folder.
std::string banFilePath(const std::string& logFolder) {
    std::string folder = logFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    size_t cut = folder.rfind('/');
    if (cut == std::string::npos) return BAN_FILE_NAME;       // a relative log folder: its parent is here
    if (cut == 0) return std::string("/") + BAN_FILE_NAME;  // a folder in the root
    return folder.substr(0, cut) + "/" + BAN_FILE_NAME;
}

bool readBanFile(const std::string& path, std::string& text, int& error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // errno is copied at once, here and below, because a later close may change it.
        error = errno;
        return false;
    }
    text.clear();
    char chunk[8192];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(chunk, size_t(n));
        // Checked after each chunk, so an oversized file ends the read early instead of filling
        // memory. On this failure `text` holds a partial file.
        if (text.size() > MAX_BAN_FILE) {
            error = EFBIG;
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

// Writes a neighbouring ".new" file and renames it over the old one, so a reader sees either the
// old text or the complete new one. A failure up to the rename leaves the old file in place.
bool writeBanFile(const std::string& path, const std::string& text, int& error) {
    std::string temporary = path + ".new";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) {
        error = errno;
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    // The data has to reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
    bool written = done == text.size() && fsync(fd) == 0;
    if (!written) error = errno ? errno : EIO;
    // A close error is recorded only if all went well before, so the first cause is the one
    // reported.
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
    std::string folder = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    // Best effort: the new file is already in place, so a failure here does not change the result.
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}
