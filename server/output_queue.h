// The output queue every connection writes through: players' slots, admin
// connections and metrics scrapers. Bytes go out in order, straight to the socket
// while nothing is queued and behind the queue otherwise; nothing here ever waits on
// a peer. The owner decides what a queue may hold and what a stall costs.
//
// A queue may also gather a turn's replies before the socket is offered any of them
// (stageOrQueue): they then go in one send when the owner writes them (flushQueue),
// where each would otherwise have cost a send of its own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct OutputQueue {
    std::vector<char> bytes;  // bytes the socket has not taken yet
    size_t head = 0;          // first unsent byte of bytes
    uint64_t sinceMs = 0;     // queue last empty or last moved
    bool staged = false;      // the unsent bytes were gathered and not yet offered to the socket
};

enum QueueResult { QUEUE_DONE, QUEUE_WAITING, QUEUE_OVER_LIMIT, QUEUE_BROKEN };

// The one rule for a non-blocking call that did nothing: try again later.
bool wouldBlock(int error);
// One send that never waits: the bytes taken (0 when the socket takes none now), or
// -1 when the socket has failed.
ssize_t sendNow(int fd, const char* data, size_t length);

inline size_t queuedBytes(const OutputQueue& queue) { return queue.bytes.size() - queue.head; }
// The bytes the socket was offered and did not take: what the owner waits on.
inline size_t waitingBytes(const OutputQueue& queue) { return queue.staged ? 0 : queuedBytes(queue); }

// Writes what `fd` takes now and queues the rest, unless the queue would then hold
// more than `limit` bytes: then nothing is written or queued (QUEUE_OVER_LIMIT).
// `reserve` is the memory a queue takes at once when it first needs any (0: grow as
// needed). QUEUE_BROKEN: the socket failed; nothing was queued.
QueueResult writeOrQueue(OutputQueue& queue, int fd, const char* data, size_t length, size_t limit, size_t reserve,
                         uint64_t now);
// As writeOrQueue, but bytes for an empty queue are gathered instead of written, for
// one flushQueue later; the limit is judged as writeOrQueue judges it, so gathered
// bytes that the new ones would take past it are written first. QUEUE_WAITING when
// the bytes were gathered or queued.
QueueResult stageOrQueue(OutputQueue& queue, int fd, const char* data, size_t length, size_t limit, size_t reserve,
                         uint64_t now);
// Writes as much of the queue as `fd` takes. QUEUE_DONE when it is empty; the
// memory stays for the next burst until releaseQueue.
QueueResult flushQueue(OutputQueue& queue, int fd, uint64_t now);
// Empties the queue and gives its memory back.
void releaseQueue(OutputQueue& queue);
