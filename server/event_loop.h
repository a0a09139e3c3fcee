// The single readiness loop: clock, timers, wait, then each ready descriptor served
// once. Connections are served by their kind; any other descriptor (probe sockets,
// and whatever a module adds) is registered here with a handler.
#pragma once

#include <cstdint>

constexpr int WAIT_TIMEOUT_MS = 100;

// What a descriptor asks to be told about, and what it is told. Hang-up and error
// are always reported; asking for IO_HANGUP also reports the peer's end of stream
// without asking for its data.
enum IoEvents : uint32_t {
    IO_READ = 1,
    IO_WRITE = 2,
    IO_HANGUP = 4,
    IO_ERROR = 8,
};

// ---- one turn, for the loop and the connection fuzz harness ----
// The process runs openLoop, runTurn until the stop flag or a failed wait, closeLoop
// (runEventLoop, wiring/turn.h).
bool openLoop();
// Clock, timers, a wait of at most waitMs, serving: the ready count (one more when
// lobby work is left for the next turn), or -1 when the wait failed (0 after a signal).
int runTurn(int waitMs);
void closeLoop();
// The timers, what a slot wants and serving it are the wiring's: server/hooks.h.

// ---- extra descriptors ----
// A module watches a descriptor of its own with a handler that the loop calls, at
// most once per turn, with the IoEvents that are ready and the context it gave. The
// table holds MAX_WATCHES; a watch may be made before the loop runs. Unwatch before
// closing: readiness that a wait reported for an unwatched descriptor is dropped,
// even if its number is reused within the same turn.
constexpr int MAX_WATCHES = 64;
using ReadyHandler = void (*)(int fd, uint32_t ready, intptr_t context);
bool watchDescriptor(int fd, uint32_t wants, ReadyHandler handler, intptr_t context);
bool changeWatch(int fd, uint32_t wants);
void unwatchDescriptor(int fd);
// For tests: the token a wait would report for `fd`, and serving such a report.
uint64_t watchToken(int fd);
void serveWatchToken(uint64_t token, uint32_t ready);
