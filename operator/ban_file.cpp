// The ban file: its text (the lines read kept in place, each ban's line written from
// the table), reading it whole, and saving it safely, through the links at its path.
#include "operator/ban_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "server/safe_write.h"

namespace {

// Converts between a ban list and the text of its file, and moves that text to and from disk.
// parseBanFile fills the table and, beside it, a layout that remembers the order of lines;
// banFileLines later merges the two, and banFileText renders the result. Reading goes through
// readBanFile, which repeats readOnce until the file holds still. Saving goes through
// banFileTarget, so both the check in banSaveFault and the write in writeBanFile act on the file
// behind a link.
constexpr const char* BAN_FILE_NAME = "qorn_bans.txt";  // where earlier versions kept it

const char* const BAN_FILE_HEADER[] = {
    "# qorn_server bans, one a line: ADDRESS[/BITS] UNTIL ADDED REASON",
    "# UNTIL and ADDED are UTC; UNTIL \"forever\" lasts until lifted, ADDED may be left",
    "# out. After editing, reload the server (systemctl reload, or SIGHUP) before",
    "# the next ban, or the ban is refused so that the edit is not lost. Lines the",
    "# server cannot read are kept as they are and reported at start.",
};

}  // namespace

// The lines the file will hold, in order: a new file's header, the lines read (each
// range's ban at its first line, a lifted ban's line gone), then bans made since.
std::vector<BanFileLine> banFileLines(const BanList& list) {
    // The layout decides order and the table decides which bans exist. With layout A, comment, B
    // and a table of B, C, the result is comment, B, C.
    std::vector<BanFileLine> lines;
    if (list.layout.empty())
        for (const char* text : BAN_FILE_HEADER) lines.push_back(BanFileLine{text});
    // Marks the table entries already given a line, so a range listed twice in the layout is
    // written once and the last loop adds just the bans without one.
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
        // A negative index means the ban is no longer in the table, so its line is dropped here.
        int index = findBan(list, line.network, line.bits);
        if (index >= 0 && !placed[size_t(index)]) place(index);
    }
    for (int i = 0; i < list.count; ++i)
        if (!placed[size_t(i)]) place(i);
    return lines;
}

std::string banFileText(const BanList& list) {
    std::string text;
    for (const BanFileLine& line : banFileLines(list)) {
        // The lookup finds an entry because banFileLines made each ban line from this same
        // unchanged list; the index is used without a check on that ground.
        text += line.ban ? banLine(list.entries[size_t(findBan(list, line.network, line.bits))]) : line.text;
        text.push_back('\n');
    }
    return text;
}

BanFileReport parseBanFile(std::string_view text, int64_t now, BanList& out, int capacity) {
    BanFileReport report;
    // Clamped before the loop, so a caller asking for more than MAX_BANS gets the same limit that
    // banFileRefusal reports.
    if (capacity > MAX_BANS) capacity = MAX_BANS;
    // The old bans and layout go first, so a second reading replaces the list instead of adding to
    // it. A caller that may refuse the result should parse into a spare list.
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
        // A last line without a newline is still read, and a final newline does not produce an
        // extra blank line.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Counted before any line is skipped, so the numbers in the notes match what an editor
        // shows, comments and blank lines included.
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
            // A full list still takes a range it already holds, since that needs no new place.
            // With capacity 2, a third distinct range counts as beyond, while a repeat of the
            // first goes on to putBan.
            if (out.count >= capacity && findBan(out, ban.network, ban.bits) < 0) {
                ++report.beyond;
                out.layout.push_back(BanFileLine{std::string(line)});
                continue;
            }
            putBan(out, ban);
            // The text is left empty because a ban's line is written afresh from the table; the
            // range is the key that finds it again.
            out.layout.push_back(BanFileLine{"", ban.network, ban.bits, true});
            continue;
        }
        out.layout.push_back(BanFileLine{std::string(line)});
        // The old count is tested for the first bad line and the raised count for the notes, so
        // with MAX_BAN_NOTES at 10 the eleventh bad line is counted but not described.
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
    // Trailing slashes would make the folder seem its own parent: "/var/log/qorn/" must give
    // "/var/log/qorn_bans.txt". A lone "/" is kept.
    std::string folder = logFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    size_t cut = folder.rfind('/');
    if (cut == std::string::npos) return BAN_FILE_NAME;       // a relative log folder: its parent is here
    if (cut == 0) return std::string("/") + BAN_FILE_NAME;  // a folder in the root
    return folder.substr(0, cut) + "/" + BAN_FILE_NAME;
}

namespace {

constexpr int BAN_READ_ATTEMPTS = 4;  // readings of a file that changes under them

// Compares size and both times to the nanosecond. The change time also moves when a writer sets
// the modification time back.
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
        // Checked after each chunk, so an oversized or growing file costs at most one chunk of
        // memory past the limit.
        if (text.size() > MAX_BAN_FILE) {
            error = EFBIG;
            close(fd);
            return -1;
        }
    }
    // The text counts only if the file looked the same before and after and its length equals the
    // final size; otherwise half of an edit could pass for the whole list.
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
        // Four attempts have three pauses of 2 ms between them, about 6 ms in all; there is none
        // after the last, and real errors return at once.
        if (attempt + 1 < BAN_READ_ATTEMPTS) usleep(2000);  // a writer in the middle of its writes
    }
    // The last unsteady reading is discarded so that it cannot be parsed by mistake.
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

// Gives "." for "bans.txt", "/" for "/bans.txt" and "/a" for "/a/bans.txt".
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
        // A path that does not exist ends the walk too, which lets a first save create the file a
        // dangling link names.
        if (lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return target;
        char link[PATH_MAX];
        ssize_t n = readlink(target.c_str(), link, sizeof link - 1);
        if (n <= 0) return target;
        // readlink adds no terminating zero, so the length has to come from its result.
        std::string to(link, size_t(n));
        // A relative link counts from the folder of the link, not from the working directory:
        // "/etc/q/bans" pointing to "../b" becomes "/etc/q/../b".
        if (to[0] != '/') to = folderOf(target) + "/" + to;
        target = to;
    }
    // After 40 hops the path may still be a link, as in a loop; banSaveFault then finds something
    // other than a regular file there and reports it.
    return target;
}

// A missing target is no fault, since a save can create it. The folder needs write and search
// permission because the new file is made there and renamed into place.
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

bool writeBanFile(const std::string& linkOrPath, const std::string& text, int& error) {
    SafeWrite how;
    how.mode = 0640;  // never readable by others
    how.replace = true;
    how.syncFolder = true;
    // The resolved path is passed because a rename over the link itself would replace the link and
    // leave its target with the old list.
    return writeFileSafelyAt(AT_FDCWD, banFileTarget(linkOrPath), text, how, &error);
}
