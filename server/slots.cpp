#include "server/slots.h"

#include <unistd.h>

#include <ctime>

#include "server/console.h"
#include "server/console_limits.h"
#include "server/event_loop.h"
#include "server/hooks.h"
#include "server/metrics.h"
#include "server/serial.h"
#include "server/slot_output.h"
#include "server/text.h"

ClientSlot slots[MAX_SLOTS];
int32_t connectionCounter = 0;

void resetSlot(ClientSlot& slot) {
    slot.inUse = false;
    slot.fd = -1;
    slot.name[0] = '\0';
    slot.address[0] = '\0';
    slot.saidHello = false;
    slot.serial = 0;
    slot.lineLength = 0;
    slot.linesHeld = false;
    slot.kind = KIND_SIGNALING;
    releaseQueue(slot);  // a queue that once held a pipe's reservation must not keep it
    slot.output.sinceMs = 0;
    slot.sendFailed = false;
    slot.connectedAt = 0;
    slot.notReading = false;
    slot.acceptedMs = 0;
    slot.lastHeardMs = 0;
    slot.connectionLineHeld = false;
    slot.healthCheck = false;
}

ClientSlot& occupySlot(int index, int fd, const char* address) {
    ClientSlot& slot = slots[index];
    resetSlot(slot);
    connectionCounter = nextSerial(connectionCounter, slots, MAX_SLOTS, serialReferenced);
    slot.serial = connectionCounter;
    slot.inUse = true;
    slot.fd = fd;
    copyToFixed(slot.address, sizeof slot.address, address);
    slot.connectedAt = wallNow();
    slot.acceptedMs = monotonicMs();
    slot.lastHeardMs = slot.acceptedMs;
    slotWantsChanged(index);
    peerAccepted(index);
    return slot;
}

void disconnectSlot(int index) {
    if (index < 0 || index >= MAX_SLOTS) return;
    ClientSlot& slot = slots[index];
    if (!slot.inUse) return;
    releasePeerState(index);
    if (slot.fd != -1) {
        // Errors written just before a close get one try; a peer that cannot take them
        // loses them. A linked pipe end's queued bytes are dropped with the pipe.
        if (slot.kind != KIND_PIPE_LINKED && queuedBytes(slot.output) > 0) flushQueue(slot, monotonicMs());
        close(slot.fd);
        slot.fd = -1;
    }
    // A connection whose arrival was never printed leaves as quietly.
    if (!slot.connectionLineHeld && showPeerLine(index)) logLine("peer '%s' (%s) disconnected", slot.name[0] ? slot.name : "?", slot.address);
    resetSlot(slot);
}

bool slotsToReap = false;

void reapFailedSlots() {
    // A disconnection sends to the room's other members, and those sends may fail in
    // turn, so go round until a pass finds nothing. Each pass frees at least one slot.
    // Without a mark since the last pass there is nothing to find: the loop calls this
    // after every line and every event, and a walk of the table each time would cost
    // more than a ping.
    for (bool again = slotsToReap; again;) {
        again = false;
        slotsToReap = false;
        for (int i = 0; i < MAX_SLOTS; ++i) {
            ClientSlot& slot = slots[i];
            if (!slot.inUse || !slot.sendFailed) continue;
            if (slot.notReading) ++metrics.peersDropped[DROP_NOT_READING];
            if (slot.notReading && peerLineInBudget())
                logLine("peer '%s' (%s) is not reading -- dropped", slot.name[0] ? slot.name : "?", slot.address);
            disconnectSlot(i);
            again = true;
        }
    }
}

int findFreeSlot() {
    for (int i = 0; i < MAX_SLOTS; ++i)
        if (!slots[i].inUse) return i;
    return -1;
}

bool sameOccupant(int index, int32_t serial) {
    return index >= 0 && index < MAX_SLOTS && slots[index].inUse && slots[index].serial == serial;
}

bool isPipeEnd(SlotKind kind) {
    switch (kind) {
    case KIND_SIGNALING: return false;
    case KIND_PIPE_WAITING:
    case KIND_PIPE_LINKED: return true;
    }
    return false;
}

