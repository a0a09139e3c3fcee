#include "server/slot_output.h"

#include "server/console.h"
#include "server/event_loop.h"

namespace {

bool gathering = false;
// Gathered bytes are written at once when they reach this much.
constexpr size_t GATHER_WRITE_AT = OUTPUT_QUEUE_KEEP;
// The connections holding gathered replies, each listed once.
int gatheredSlots[MAX_SLOTS];
int gatheredCount = 0;
bool listed[MAX_SLOTS];
// Buffers of connections whose gathered replies all went, lent to the next ones that
// gather: a connection answered within its turn holds no memory afterwards.
constexpr int SPARE_BUFFERS = 8;
std::vector<char> spareBuffers[SPARE_BUFFERS];
int spareCount = 0;

}  // namespace

QueueResult writeOrQueue(ClientSlot& slot, const char* data, size_t length, size_t limit, size_t reserve,
                         uint64_t now) {
    const int index = int(&slot - slots);
    if (!gathering || slot.kind == KIND_PIPE_LINKED) {
        QueueResult result = writeOrQueue(slot.output, slot.fd, data, length, limit, reserve, now);
        if (result == QUEUE_WAITING) slotWantsChanged(index);
        return result;
    }
    if (slot.output.bytes.capacity() == 0 && spareCount > 0) slot.output.bytes.swap(spareBuffers[--spareCount]);
    QueueResult result = stageOrQueue(slot.output, slot.fd, data, length, limit, reserve, now);
    if (slot.output.staged && queuedBytes(slot.output) >= GATHER_WRITE_AT) {
        // A room list and its like go at once, as they come: their own send is cheap
        // beside them, and what the socket does not take holds the connection's next
        // lines back, as a reply that waits always does.
        result = flushQueue(slot, now);
        if (result == QUEUE_DONE) return result;
        slotWantsChanged(index);
        return result;
    }
    if (slot.output.staged && !listed[index]) {
        listed[index] = true;
        gatheredSlots[gatheredCount++] = index;
    } else if (!slot.output.staged) {
        slotWantsChanged(index);  // queued behind bytes that wait, or written early
    }
    return result;
}

void gatherOutput(bool on) {
    if (!on) writeGatheredOutput(turnClockMs());
    gathering = on;
}

void writeGatheredOutput(uint64_t now) {
    // A failed write only marks its connection; the loop drops it afterwards.
    for (int n = 0; n < gatheredCount; ++n) {
        const int index = gatheredSlots[n];
        listed[index] = false;
        ClientSlot& slot = slots[index];
        if (!slot.inUse || !slot.output.staged) continue;
        if (slot.sendFailed) continue;  // finished: the loop drops it, and disconnecting tries once more
        QueueResult result = flushQueue(slot, now);
        if (result == QUEUE_BROKEN) markSendFailed(slot);
        if (result != QUEUE_DONE) {
            slotWantsChanged(index);
        } else if (spareCount < SPARE_BUFFERS && slot.output.bytes.capacity() > 0) {
            spareBuffers[spareCount++].swap(slot.output.bytes);  // empty, its memory kept
        } else {
            releaseQueue(slot);
        }
    }
    gatheredCount = 0;
}

QueueResult flushQueue(ClientSlot& slot, uint64_t now) {
    QueueResult result = flushQueue(slot.output, slot.fd, now);
    // A busy pipe end keeps its reservation; a connection that lagged once does not
    // hold its peak for the rest of its life.
    if (result == QUEUE_DONE && slot.kind != KIND_PIPE_LINKED && slot.output.bytes.capacity() > OUTPUT_QUEUE_KEEP)
        releaseQueue(slot);
    return result;
}

void findStalledReaders(uint64_t now) {
    for (ClientSlot& slot : slots) {
        if (!slot.inUse || slot.sendFailed || slot.kind == KIND_PIPE_LINKED || pendingSize(slot) == 0) continue;
        if (now > slot.output.sinceMs && now - slot.output.sinceMs > OUTPUT_STALL_MS) {
            slot.notReading = true;
            markSendFailed(slot);
        }
    }
}

void releaseQueue(ClientSlot& slot) { releaseQueue(slot.output); }
