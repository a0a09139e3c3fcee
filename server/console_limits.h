// How many console lines one connection's errors, and the peers of one address, may
// print: a flood of bad lines or reconnects shows as a few lines and a summary, never
// as a console that scrolls past everything else. The rules are pure functions over
// records passed in, with the clock passed in; the server's own records come last.
#pragma once

#include <cstdint>

constexpr int ERROR_LINES_SHOWN = 10;                 // per connection and window
constexpr uint64_t ERROR_LINE_WINDOW_MS = 10000;
constexpr int ADDRESS_LINES_SHOWN = 50;               // per address and window
constexpr uint64_t ADDRESS_LINE_WINDOW_MS = 10000;
constexpr int LINE_RECORDS = 256;                     // addresses remembered at once

enum ErrorLine {
    ERROR_LINE_SHOWN,    // print the line
    ERROR_LINE_SUMMARY,  // print the one "not shown" line instead
    ERROR_LINE_HIDDEN,   // print nothing; counted
};

// At most N lines in any window; past that one summary, then a window of silence.
template <int N>
struct LineWindow {
    uint64_t shownAtMs[N] = {};  // times of the latest shown lines, a ring
    uint8_t count = 0;           // valid entries of shownAtMs
    uint8_t next = 0;            // ring slot of the next shown line
    uint64_t hiddenUntilMs = 0;  // lines before this time are hidden
    uint64_t hidden = 0;         // lines not shown over the record's life
    uint64_t lastMs = 0;         // the latest line, shown or not
};

template <int N>
ErrorLine nextLine(LineWindow<N>& window, uint64_t windowMs, uint64_t nowMs) {
    window.lastMs = nowMs;
    if (nowMs < window.hiddenUntilMs) {
        ++window.hidden;
        return ERROR_LINE_HIDDEN;
    }
    // With the ring full, `next` is the oldest of the last N shown lines.
    if (window.count == N && nowMs - window.shownAtMs[window.next] < windowMs) {
        window.hiddenUntilMs = nowMs + windowMs;
        ++window.hidden;
        return ERROR_LINE_SUMMARY;
    }
    window.shownAtMs[window.next] = nowMs;
    window.next = uint8_t((window.next + 1) % N);
    if (window.count < N) ++window.count;
    return ERROR_LINE_SHOWN;
}

// Errors sent to one connection: at most 10 lines in any 10 s.
using ErrorLineWindow = LineWindow<ERROR_LINES_SHOWN>;
ErrorLine nextErrorLine(ErrorLineWindow& window, uint64_t nowMs);

// Every line about the peers of one address (connected, hello, errors, rooms,
// disconnected): at most 50 in any 10 s, so that reconnecting in a loop cannot fill
// the console. Memory is fixed: a record quiet for 10 s is free again, and when every
// record is live the one with the fewest shown lines, quiet longest, gives way.
struct AddressLineRecord {
    uint32_t address = 0;                   // IPv4, host order
    LineWindow<ADDRESS_LINES_SHOWN> lines;  // its lines; count 0 when free
};

struct AddressLineTable {
    AddressLineRecord records[LINE_RECORDS];
};

ErrorLine nextAddressLine(AddressLineTable& table, uint32_t address, uint64_t nowMs);
int liveLineRecords(const AddressLineTable& table, uint64_t nowMs);

// ---- The server's records ---------------------------------------------------------

bool showErrorLine(int index);  // sendError: print its "  !! " line?
bool showPeerLine(int index);   // any line about this slot's peer: print it?
void resetConsoleLimits();      // forgets every record (tests, harnesses)
