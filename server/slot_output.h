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
// writability only while something is queued. While a turn gathers replies, bytes
// for a connection whose queue is empty are gathered rather than written (a linked
// pipe end's bytes always go at once): writeGatheredOutput sends each connection's in
// one go.
QueueResult writeOrQueue(ClientSlot& slot, const char* data, size_t length, size_t limit, size_t reserve,
                         uint64_t now);
// A turn gathers replies from gatherOutput(true) until gatherOutput(false), which
// writes what is gathered first; outside a turn every write goes through at once.
void gatherOutput(bool on);
// Writes every gathered reply, one send per connection: at the end of a connection's
// service and of the turn. What a socket does not take waits in its queue as any
// other queued output.
void writeGatheredOutput(uint64_t now);
// Writes as much of the queue as the socket takes. QUEUE_DONE when it is empty.
QueueResult flushQueue(ClientSlot& slot, uint64_t now);
// Marks slots whose queued output has not moved for OUTPUT_STALL_MS as not reading.
// Linked pipe ends are left to the relay's own back-pressure.
void findStalledReaders(uint64_t now);
// Gives a queue's memory back (the connection ended).
void releaseQueue(ClientSlot& slot);

// What the socket was offered and did not take (gathered replies are not counted:
// they go within the turn).
inline size_t pendingSize(const ClientSlot& slot) { return waitingBytes(slot.output); }
