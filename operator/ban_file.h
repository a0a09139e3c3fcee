// The ban file: its text, read whole, and saved safely through the links at its path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "operator/ban_table.h"

constexpr int MAX_BAN_NOTES = 10;                 // unreadable lines named one by one at start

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
// The lines that text holds, in order: the list's layout once the file is written.
std::vector<BanFileLine> banFileLines(const BanList& list);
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
// Writes the link's target safely (writeFileSafely): a temporary file beside it,
// synced, renamed over it, and its folder synced, so that a crash leaves either the
// old list or the new one, and a link at the path stays a link.
bool writeBanFile(const std::string& path, const std::string& text, int& error);
