// A slot's output: its queue (server/output_queue.h) on its socket, the bound on what
// a peer may leave unread, and the rule that drops a peer that does not read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/output_queue.h"
#include "server/slots.h"

// Output that a connection's socket did not take at once waits in its queue. The
// largest message the server writes is a room list of 64 rooms whose every name is
// escaped control characters, about 36 KiB; a queue may hold 128 KiB, so a peer that
// reads slowly still gets several of those. A peer whose queue would pass the bound,
// or whose queue has not moved for OUTPUT_STALL_MS (it is not reading), is dropped.
constexpr size_t OUTPUT_QUEUE_LIMIT = 131072;
constexpr uint64_t OUTPUT_STALL_MS = 5000;
// A drained queue keeps up to this much memory for the next burst; more goes back.
constexpr size_t OUTPUT_QUEUE_KEEP = 16384;

// The slot's queue (server/output_queue.h) on its socket. The loop waits for
// writability only while something is queued.
QueueResult writeOrQueue(ClientSlot& slot, const char* data, size_t length, size_t limit, size_t reserve,
                         uint64_t now);
// Writes as much of the queue as the socket takes. QUEUE_DONE when it is empty.
QueueResult flushQueue(ClientSlot& slot, uint64_t now);
// Marks slots whose queued output has not moved for OUTPUT_STALL_MS as not reading.
// Linked pipe ends are left to the relay's own back-pressure.
void findStalledReaders(uint64_t now);
// Gives a queue's memory back (the connection ended).
void releaseQueue(ClientSlot& slot);

inline size_t pendingSize(const ClientSlot& slot) { return queuedBytes(slot.output); }
