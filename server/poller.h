// The poller: epoll, the tokens a wait reports, and the table of watched descriptors
// (a module's own sockets with their handlers). What a turn serves, and in what order,
// is the event loop's (server/event_loop.h).
#pragma once

#include <cstdint>

// What a descriptor asks to be told about, and what it is told. Hang-up and error
// are always reported; asking for IO_HANGUP also reports the peer's end of stream
// without asking for its data.
enum IoEvents : uint32_t {
    IO_READ = 1,
    IO_WRITE = 2,
    IO_HANGUP = 4,
    IO_ERROR = 8,
};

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
// For tests: the token a wait would report for `fd`.
uint64_t watchToken(int fd);

// ---- for the event loop ----
// At most this many reports per wait; the rest stay ready for the next turn.
constexpr int MAX_EVENTS = 256;
// One report of a wait: what it is about, and what is ready (IoEvents).
struct PollReport {
    uint64_t token;
    uint32_t ready;
};
// epoll, with the watches made before it registered. False (errno set) when it failed.
bool openPoller();
void closePoller();
// Waits at most waitMs: the reports, or -1 with errno set.
int waitForReady(PollReport (&reports)[MAX_EVENTS], int waitMs);
// A slot's token: its index and its occupant's serial, so a report about a former
// occupant misses. Registers or changes the slot's descriptor (`added`: it is held).
uint64_t slotToken(uint32_t serial, int index);
bool isSlotToken(uint64_t token);
int tokenIndex(uint64_t token);
uint32_t tokenStamp(uint64_t token);
bool pollControl(bool added, int fd, uint32_t wants, uint64_t token);
// Calls the handler of the watch a report is about; false when it is not a watch's,
// or a watch gone since.
bool serveWatch(uint64_t token, uint32_t ready);
