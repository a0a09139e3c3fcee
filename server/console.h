// The console log and the two clocks: local wall-clock time for stamps and names,
// the monotonic millisecond clock for every time-out and rate. The console never
// waits on standard output.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct LocalTime {
    int32_t year;    // full year
    int32_t month;   // 1 to 12
    int32_t day;     // 1 to 31
    int32_t hour;    // 0 to 23
    int32_t minute;  // 0 to 59
    int32_t second;  // 0 to 60
};

LocalTime localNow();
uint64_t monotonicMs();

// One stamped, flushed line on standard output; silent with --quiet.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes what standard output now takes of the held lines; called every turn.
void flushConsole();
// At exit: waits up to `waitMs` for the held lines to go out.
void finishConsole(int waitMs);
// Sends the console to `fd` from now on, with nothing held (tests).
void consoleWriteTo(int fd);

// A failure that ends the start, unstamped and printed even with --quiet: on standard
// output behind the console lines, and on standard error unless that is the same
// file. `more` (the help text) follows on standard output only.
void reportStartFailure(std::string_view line, std::string_view more = {});

// The journal. When standard output is the stream JOURNAL_STREAM names, every line
// begins with the syslog priority journald reads ("<6>"); elsewhere lines are unmarked.
constexpr int PRIORITY_FAILURE = 3;  // a failure that ends the start
constexpr int PRIORITY_WARNING = 4;  // the "!!" lines
constexpr int PRIORITY_INFO = 6;     // everything else
int linePriority(std::string_view text);  // of a console line's text, after its stamp
// True when JOURNAL_STREAM's "device:inode" names this file.
bool journalStreamNames(const char* variable, uint64_t device, uint64_t inode);
bool isJournalStream(int fd);

// The caller's part of a console line, formatted into `out` (which keeps its memory
// from line to line) with every control byte shown as "?": peer texts are printed
// inside console lines, and must never start a line of their own or reach the
// operator's terminal as an escape sequence.
void formatConsoleText(std::string& out, const char* format, va_list args);
void maskControlBytes(char* text, size_t length);  // bytes 0-31 and 127 become "?"
