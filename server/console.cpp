// The console and the clocks. A console line is formatted whole and written without
// waiting: when standard output would block (a terminal or pipe whose reader has
// stopped) lines wait in a bounded buffer and go out as it drains; beyond the bound
// they are dropped and counted, and a later line says how many were lost.
//
// Non-blocking writes must not leak to others sharing the descriptor: setting
// O_NONBLOCK on standard output would change the file description that a shell or a
// parent holds too. So a pipe or terminal is opened again through /proc/self/fd/1,
// which gives this process a description of its own; a socket (journald) is written
// with MSG_DONTWAIT; a regular file is written plainly, since it never blocks.
//
// The one place a line's journal priority is written is priorityPrefix, called
// where a line's stamp is formatted.
#include "server/console.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "server/config.h"
#include "server/core_snapshot.h"
#include "server/output_queue.h"

namespace {

constexpr size_t CONSOLE_BUFFER = 65536;  // lines held while standard output is blocked

enum OutputKind {
    OUTPUT_UNSET,   // not looked at yet
    OUTPUT_PLAIN,   // a regular file (or unknown): plain writes
    OUTPUT_SOCKET,  // a socket: sends with MSG_DONTWAIT
    OUTPUT_OWN,     // a pipe or terminal opened again, non-blocking, for us alone
    OUTPUT_POLLED,  // a pipe or terminal that could not be opened again: poll first
};

OutputKind outputKind = OUTPUT_UNSET;
int outputFd = 1;                 // where lines go
int ownFd = -1;                   // the description opened for us, if any
char held[CONSOLE_BUFFER];        // lines not yet taken, oldest first
size_t heldLength = 0;            // bytes in held
unsigned long long lostLines = 0; // dropped since the last report
bool outputJournal = false;       // outputFd is the journal: lines carry a priority
ConsoleBudget peerBudget;         // the lines about peers that may still print

void chooseOutput(int fd) {
    if (ownFd >= 0) close(ownFd);
    ownFd = -1;
    outputFd = fd;
    outputKind = OUTPUT_PLAIN;
    outputJournal = false;
    struct stat status {};
    if (fstat(fd, &status) != 0) return;
    outputJournal = journalStreamNames(getenv("JOURNAL_STREAM"), status.st_dev, status.st_ino);
    if (S_ISSOCK(status.st_mode)) {
        outputKind = OUTPUT_SOCKET;
    } else if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
        char path[32];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        ownFd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (ownFd >= 0) {
            outputFd = ownFd;
            outputKind = OUTPUT_OWN;
        } else {
            outputKind = OUTPUT_POLLED;
        }
    }
}

// Bytes taken now: 0 when the output would block, -1 when it has failed for good.
ssize_t writeSome(const char* data, size_t length) {
    ssize_t n = -1;
    switch (outputKind) {
    case OUTPUT_UNSET:
    case OUTPUT_PLAIN:
    case OUTPUT_OWN:
        n = write(outputFd, data, length);
        break;
    case OUTPUT_SOCKET:
        n = send(outputFd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
    case OUTPUT_POLLED: {
        // A pipe that polls writable takes PIPE_BUF bytes without blocking.
        pollfd p{outputFd, POLLOUT, 0};
        if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLOUT)) return (p.revents & (POLLERR | POLLHUP)) ? -1 : 0;
        n = write(outputFd, data, length < PIPE_BUF ? length : PIPE_BUF);
        break;
    }
    }
    if (n >= 0) return n;
    return wouldBlock(errno) ? 0 : -1;
}

void hold(const char* data, size_t length) {
    if (length > CONSOLE_BUFFER - heldLength) {
        ++lostLines;
        return;
    }
    memcpy(held + heldLength, data, length);
    heldLength += length;
}

void formatStamp(char (&stamp)[16]) {
    LocalTime t = localNow();
    snprintf(stamp, sizeof stamp, "%02u:%02u:%02u", unsigned(t.hour), unsigned(t.minute), unsigned(t.second));
}

// "<N>" before the stamp where the console is the journal; nothing elsewhere.
const char* priorityPrefix(int priority) {
    if (!outputJournal) return "";
    switch (priority) {
    case PRIORITY_FAILURE: return "<3>";
    case PRIORITY_WARNING: return "<4>";
    case PRIORITY_NOTICE: return "<5>";
    default: return "<6>";
    }
}

// Writes one whole line, or holds it behind the lines already held.
void emit(const char* line, size_t length) {
    if (outputKind == OUTPUT_UNSET) chooseOutput(1);
    flushConsole();
    if (heldLength > 0) {
        hold(line, length);
        return;
    }
    size_t done = 0;
    while (done < length) {
        ssize_t n = writeSome(line + done, length - done);
        if (n < 0) return;  // a vanished console must not stop the server
        if (n == 0) break;
        done += size_t(n);
    }
    // The rest of a line that was begun is held even past the bound, so that the
    // console never shows a cut line; it is at most one line.
    if (done < length) {
        size_t rest = length - done;
        if (rest > CONSOLE_BUFFER - heldLength) rest = CONSOLE_BUFFER - heldLength;
        memcpy(held + heldLength, line + done, rest);
        heldLength += rest;
    }
}

}  // namespace

LocalTime localNow() {
    time_t now = time(nullptr);
    tm parts{};
    localtime_r(&now, &parts);
    return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

int64_t wallNow() { return int64_t(time(nullptr)); }

uint64_t monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

void logLine(const char* format, ...) {
    if (config.quiet) return;
    // Peer texts are printed inside console lines: control bytes are masked, so they
    // can never start a line of their own or reach a terminal as an escape sequence.
    static std::string line;  // keeps its memory from line to line
    static std::string text;
    char stamp[16];
    formatStamp(stamp);
    va_list args;
    va_start(args, format);
    formatConsoleText(text, format, args);
    va_end(args);
    if (outputKind == OUTPUT_UNSET) chooseOutput(1);
    line.resize(text.size() + sizeof stamp + 8);
    int prefix = snprintf(line.data(), line.size(), "%s[%s] ", priorityPrefix(linePriority(text)), stamp);
    size_t length = size_t(prefix > 0 ? prefix : 0);
    memcpy(line.data() + length, text.data(), text.size());
    length += text.size();
    line[length++] = '\n';
    emit(line.data(), length);
}

void formatConsoleText(std::string& out, const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    if (out.capacity() < 255) out.reserve(255);
    out.resize(out.capacity());
    int n = vsnprintf(out.data(), out.size() + 1, format, args);
    if (n > 0 && size_t(n) > out.size()) {
        out.resize(size_t(n));
        vsnprintf(out.data(), out.size() + 1, format, again);
    }
    va_end(again);
    out.resize(n > 0 ? size_t(n) : 0);
    maskControlBytes(out.data(), out.size());
}

void maskControlBytes(char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte < 32 || byte == 127) text[i] = '?';
    }
}

void flushConsole() {
    while (heldLength > 0) {
        ssize_t n = writeSome(held, heldLength);
        if (n < 0) {
            heldLength = 0;  // the console is gone; so are its lines
            break;
        }
        if (n == 0) return;
        memmove(held, held + n, heldLength - size_t(n));
        heldLength -= size_t(n);
    }
    // One test a turn while nothing is counted; the clock only while something is.
    if (peerBudget.hidden > 0) reportHiddenPeerLines(monotonicMs());
    if (lostLines == 0) return;
    char stamp[16];
    formatStamp(stamp);
    char line[128];
    int length = snprintf(line, sizeof line, "%s[%s] !! %llu console lines were lost while standard output was blocked\n",
                          priorityPrefix(PRIORITY_WARNING), stamp, lostLines);
    lostLines = 0;
    emit(line, size_t(length));
}

bool spendPeerLine(ConsoleBudget& budget, uint64_t nowMs) {
    constexpr uint64_t LINE = 1000;
    constexpr uint64_t FULL = uint64_t(PEER_LINE_BURST) * LINE;
    if (nowMs > budget.refilledMs) {
        // 100 lines a second are 100 thousandths of a line a millisecond.
        uint64_t refill = (nowMs - budget.refilledMs) * uint64_t(PEER_LINES_PER_SECOND);
        budget.credit = refill >= FULL - budget.credit ? FULL : budget.credit + refill;
        budget.refilledMs = nowMs;
    }
    if (budget.credit >= LINE) {
        budget.credit -= LINE;
        return true;
    }
    if (budget.hidden++ == 0) budget.firstHiddenMs = nowMs;
    return false;
}

uint64_t takeHiddenLines(ConsoleBudget& budget, uint64_t nowMs, bool now) {
    if (budget.hidden == 0) return 0;
    if (!now && nowMs - budget.firstHiddenMs < HIDDEN_LINES_REPORT_MS) return 0;
    uint64_t hidden = budget.hidden;
    budget.hidden = 0;
    return hidden;
}

bool peerLineInBudget() {
    // At a stop each peer's disconnection is printed, and the operator sees them all.
    // Behind a proxy (--max-per-address 0) the console caps are the proxy's to keep.
    if (process.stopRequested || config.maxPerAddress <= 0) return true;
    return spendPeerLine(peerBudget, monotonicMs());
}

void reportHiddenPeerLines(uint64_t nowMs, bool now) {
    // Made here rather than by logLine, whose buffers may hold the line that is being
    // printed when this runs from its flush; the count is taken first, so the flush of
    // this line finds nothing to report.
    uint64_t hidden = takeHiddenLines(peerBudget, nowMs, now);
    if (hidden == 0 || config.quiet) return;
    char stamp[16];
    formatStamp(stamp);
    char line[128];
    int length = snprintf(line, sizeof line, "%s[%s]   !! %llu console lines about peers not shown in the last 10 s\n",
                          priorityPrefix(PRIORITY_INFO), stamp, (unsigned long long)hidden);
    emit(line, size_t(length));
}

void finishConsole(int waitMs) {
    reportHiddenPeerLines(monotonicMs(), true);
    uint64_t deadline = monotonicMs() + uint64_t(waitMs);
    while (heldLength > 0 || lostLines > 0) {
        flushConsole();
        if (heldLength == 0 && lostLines == 0) break;
        uint64_t now = monotonicMs();
        if (now >= deadline) break;
        pollfd p{outputFd, POLLOUT, 0};
        poll(&p, 1, int(deadline - now));
    }
}

void consoleWriteTo(int fd) {
    heldLength = 0;
    lostLines = 0;
    peerBudget = ConsoleBudget{};
    chooseOutput(fd);
}

void reportStartFailure(std::string_view line, std::string_view more) {
    if (outputKind == OUTPUT_UNSET) chooseOutput(1);
    std::string out = priorityPrefix(PRIORITY_FAILURE);
    out.append(line).append("\n").append(more);
    emit(out.data(), out.size());
    struct stat console {}, errors {};
    bool sameFile = fstat(1, &console) == 0 && fstat(2, &errors) == 0 && console.st_dev == errors.st_dev &&
                    console.st_ino == errors.st_ino;
    if (sameFile) return;  // a terminal, or the journal's one stream: once is enough
    std::string err = isJournalStream(2) ? "<3>" : "";
    err.append(line).append("\n");
    for (size_t done = 0; done < err.size();) {
        ssize_t n = write(2, err.data() + done, err.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
}

// First match wins. A line's own text comes first and is the server's; what a peer
// chose (a name, a message) only ever follows a fixed start, so the rules that look
// past a '*' end on fixed text too, and a name cannot lift a player's line into the
// warnings.
const PriorityRule PRIORITY_RULES[] = {
    {"!! select failed*", PRIORITY_FAILURE},
    {"!! no random source*", PRIORITY_FAILURE},
    {"!! the bans could not be saved*", PRIORITY_FAILURE},
    {"upload from * abandoned: save failed -- partial files deleted", PRIORITY_FAILURE},
    {"upload from * abandoned: write failed -- partial files deleted", PRIORITY_FAILURE},
    {"upload from * abandoned: open failed -- partial files deleted", PRIORITY_FAILURE},
    {"!!*", PRIORITY_WARNING},
    {"metrics are off: *", PRIORITY_WARNING},
    {"LAN discovery is off: *", PRIORITY_WARNING},
    {"reloaded: the ban file *", PRIORITY_WARNING},
    {"# connection(s) refused in the last 10 s: *the server is full*", PRIORITY_WARNING},
    {"  !!*", PRIORITY_INFO},  // an error told to one peer, or a note that lines about peers were held back
    {"admin: *", PRIORITY_NOTICE},
    {"reloaded: *", PRIORITY_NOTICE},
    {"draining*", PRIORITY_NOTICE},
    {"stopping*", PRIORITY_NOTICE},
    {"upgrad*", PRIORITY_NOTICE},
};
const size_t PRIORITY_RULE_COUNT = sizeof PRIORITY_RULES / sizeof PRIORITY_RULES[0];

bool matchesPattern(std::string_view text, std::string_view pattern) {
    size_t t = 0;
    for (size_t p = 0; p < pattern.size(); ++p) {
        char c = pattern[p];
        if (c == '*') {
            for (size_t from = t; from <= text.size(); ++from)
                if (matchesPattern(text.substr(from), pattern.substr(p + 1))) return true;
            return false;
        }
        if (c == '#') {
            size_t digits = 0;
            while (t + digits < text.size() && text[t + digits] >= '0' && text[t + digits] <= '9') ++digits;
            if (digits == 0) return false;
            t += digits;
            continue;
        }
        if (t >= text.size() || text[t] != c) return false;
        ++t;
    }
    return t == text.size();
}

int linePriority(std::string_view text) {
    for (const PriorityRule& rule : PRIORITY_RULES)
        if (matchesPattern(text, rule.pattern)) return rule.priority;
    return PRIORITY_INFO;
}

bool journalStreamNames(const char* variable, uint64_t device, uint64_t inode) {
    if (!variable) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long named = strtoull(variable, &end, 10);
    if (end == variable || *end != ':' || errno != 0 || named != device) return false;
    const char* rest = end + 1;
    named = strtoull(rest, &end, 10);
    return end != rest && *end == '\0' && errno == 0 && named == inode;
}

bool isJournalStream(int fd) {
    struct stat status {};
    return fstat(fd, &status) == 0 && journalStreamNames(getenv("JOURNAL_STREAM"), status.st_dev, status.st_ino);
}

// ---- the snapshot ------------------------------------------------------------------
// Lines held for a blocked output are the old process's to write before it hands
// over; only the budget of lines about peers goes on.

namespace {

ConsoleBudget stagedPeerBudget;

template <class IO>
void visitConsoleBudget(IO& io, ConsoleBudget& budget) {
    io.within(budget.credit, uint64_t(0), uint64_t(PEER_LINE_BURST) * 1000);
    io(budget.refilledMs);
    io(budget.hidden);
    io(budget.firstHiddenMs);
}

}  // namespace

void saveConsoleBudget(SnapshotWriter& io) { visitConsoleBudget(io, peerBudget); }
void stageConsoleBudget(SnapshotReader& io) { visitConsoleBudget(io, stagedPeerBudget); }
void commitConsoleBudget() { peerBudget = stagedPeerBudget; }
void discardConsoleBudget() { stagedPeerBudget = ConsoleBudget{}; }
