#include "server/slot_output.h"

QueueResult writeOrQueue(ClientSlot& slot, const char* data, size_t length, size_t limit, size_t reserve,
                         uint64_t now) {
    return writeOrQueue(slot.output, slot.fd, data, length, limit, reserve, now);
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
