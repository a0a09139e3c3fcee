// The output queue every connection writes through: players' slots, admin
// connections and metrics scrapers. Bytes go out in order, straight to the socket
// while nothing is queued and behind the queue otherwise; nothing here ever waits on
// a peer. The owner decides what a queue may hold and what a stall costs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct OutputQueue {
    std::vector<char> bytes;  // bytes the socket has not taken yet
    size_t head = 0;          // first unsent byte of bytes
    uint64_t sinceMs = 0;     // queue last empty or last moved
};

enum QueueResult { QUEUE_DONE, QUEUE_WAITING, QUEUE_OVER_LIMIT, QUEUE_BROKEN };

// The one rule for a non-blocking call that did nothing: try again later.
bool wouldBlock(int error);
// One send that never waits: the bytes taken (0 when the socket takes none now), or
// -1 when the socket has failed.
ssize_t sendNow(int fd, const char* data, size_t length);

inline size_t queuedBytes(const OutputQueue& queue) { return queue.bytes.size() - queue.head; }

// Writes what `fd` takes now and queues the rest, unless the queue would then hold
// more than `limit` bytes: then nothing is written or queued (QUEUE_OVER_LIMIT).
// `reserve` is the memory a queue takes at once when it first needs any (0: grow as
// needed). QUEUE_BROKEN: the socket failed; nothing was queued.
QueueResult writeOrQueue(OutputQueue& queue, int fd, const char* data, size_t length, size_t limit, size_t reserve,
                         uint64_t now);
// Writes as much of the queue as `fd` takes. QUEUE_DONE when it is empty; the
// memory stays for the next burst until releaseQueue.
QueueResult flushQueue(OutputQueue& queue, int fd, uint64_t now);
// Empties the queue and gives its memory back.
void releaseQueue(OutputQueue& queue);
