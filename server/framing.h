// A connection's input, from bytes to handlers: one receive, framing into lines,
// reading each line's shape and type, and handing it to the dispatcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/hooks.h"

constexpr int RECV_CHUNK = 2048;
// Lines of one connection handled in one turn; the rest wait for the next. A mod
// sends a few at once (hello and list, create and ping), and 4 lists of 34 KB keep
// one connection's share of a turn near a tenth of a millisecond.
constexpr int LINES_PER_TURN = 4;

// One receive on a connection that speaks lines (or a waiting pipe end, whose bytes
// are dropped), then the lines that are complete, in order, up to LINES_PER_TURN. A
// connection with held lines handles those instead, and one whose request budget is
// spent is not read.
void readConnection(int index);
// Handles held lines (up to LINES_PER_TURN) once the peer's replies have gone.
void resumeLines(int index);
// True when slot `index` holds lines it may handle now: no reply waits and its
// budget is not spent. The loop serves those without waiting for readiness.
bool heldLinesReady(int index, uint64_t nowMs);
// Trims, reads and dispatches one received line; a blank or malformed one comes to
// nothing (its error aside). The in-process tests send their lines through it too.
LineOutcome processLine(int index, std::string_view text);
// The line without its trailing carriage returns and spaces.
std::string_view trimLine(std::string_view text);

// ---- splitting bytes into lines ----
// A line split over receives waits in `tail` (capacity `limit`, `tailLength` bytes
// held); whole lines of `chunk` are handed over where they lie, so only an unfinished
// tail is copied. However the bytes arrive (many lines in one chunk, one over many),
// a line is refused only when its own bytes, line feed aside, pass `limit`. The
// handler returns false to stop (its connection is gone); the line it was given was
// the last one taken. Players' lines are framed by readConnection, whose bound is on
// the bytes held rather than on each line.
enum SplitResult { SPLIT_DONE, SPLIT_STOPPED, SPLIT_TOO_LONG };
using LineHandler = bool (*)(std::string_view line, intptr_t context);
SplitResult splitLines(const char* chunk, size_t length, char* tail, uint32_t& tailLength, size_t limit,
                       LineHandler onLine, intptr_t context);
