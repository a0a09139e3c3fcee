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
int64_t wallNow();  // seconds since the epoch: ban expiries, connection times

// One stamped, flushed line on standard output; silent with --quiet.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes what standard output now takes of the held lines; called every turn.
void flushConsole();
// At exit: waits up to `waitMs` for the held lines to go out.
void finishConsole(int waitMs);
// Sends the console to `fd` from now on, with nothing held and a full budget (tests).
void consoleWriteTo(int fd);

// A failure that ends the start, unstamped and printed even with --quiet: on standard
// output behind the console lines, and on standard error unless that is the same
// file. `more` (the help text) follows on standard output only.
void reportStartFailure(std::string_view line, std::string_view more = {});

// The journal. When standard output is the stream JOURNAL_STREAM names, every line
// begins with the syslog priority journald reads ("<6>"); elsewhere lines are unmarked.
// The priority follows what the line says about the server, not its "!!": a fault of
// the server's own is a warning or an error, so that `journalctl -p warning` shows
// every one of them; an error told to one player, and anything players did, is info.
constexpr int PRIORITY_FAILURE = 3;  // the server failed at something: a start, a save, the wait
constexpr int PRIORITY_WARNING = 4;  // the server runs without something it was asked for
constexpr int PRIORITY_NOTICE = 5;   // what the operator did or asked: admin, reload, drain, stop
constexpr int PRIORITY_INFO = 6;     // players and their rooms, uploads; errors told to a peer
int linePriority(std::string_view text);  // of a console line's text, after its stamp
// The patterns linePriority tries in order: '*' stands for any text, '#' for a number.
struct PriorityRule {
    const char* pattern;
    int priority;
};
extern const PriorityRule PRIORITY_RULES[];
extern const size_t PRIORITY_RULE_COUNT;
bool matchesPattern(std::string_view text, std::string_view pattern);
// True when JOURNAL_STREAM's "device:inode" names this file.
bool journalStreamNames(const char* variable, uint64_t device, uint64_t inode);
bool isJournalStream(int fd);

// ---- The budget of lines about peers ------------------------------------------

// However many addresses take part, lines about peers (connections, hellos, errors,
// rooms, passwords, pipes, probes) reach the console at a bounded rate: a bucket of
// 1,000 lines refilled at 100 a second. Lines beyond it are counted, and one line
// 10 s after the first of them says how many. Start-up, admin and stop lines, and
// failures of the server itself, are not lines about peers and always print; nor
// are upload lines, which the upload limits hold to a few.
constexpr int PEER_LINES_PER_SECOND = 100;  // sustained
constexpr int PEER_LINE_BURST = 1000;       // at once, after a quiet spell
constexpr uint64_t HIDDEN_LINES_REPORT_MS = 10000;

struct ConsoleBudget {
    uint64_t credit = uint64_t(PEER_LINE_BURST) * 1000;  // lines that may print, in thousandths
    uint64_t refilledMs = 0;                             // credit is up to date at this time
    uint64_t hidden = 0;                                 // lines not printed since the last report
    uint64_t firstHiddenMs = 0;                          // when the first of them came
};

// True when a line about a peer may print now; otherwise it is counted.
bool spendPeerLine(ConsoleBudget& budget, uint64_t nowMs);
// The count for the report line when one is due (the first counted line is 10 s
// old), and 0 otherwise; a count returned is forgotten. `now` true: due at once.
uint64_t takeHiddenLines(ConsoleBudget& budget, uint64_t nowMs, bool now = false);

// The server's budget: true when a line about a peer may print. While the server
// stops every line prints, and with --max-per-address 0 (a server behind a proxy,
// where every player is one address) there is no budget, as there is no cap per
// address.
bool peerLineInBudget();
// The report line "  !! N console lines about peers not shown in the last 10 s"
// when it is due; flushConsole calls it every turn, finishConsole at once.
void reportHiddenPeerLines(uint64_t nowMs, bool now = false);

// The caller's part of a console line, formatted into `out` (which keeps its memory
// from line to line) with every control byte shown as "?": peer texts are printed
// inside console lines, and must never start a line of their own or reach the
// operator's terminal as an escape sequence.
void formatConsoleText(std::string& out, const char* format, va_list args);
void maskControlBytes(char* text, size_t length);  // bytes 0-31 and 127 become "?"
