#include "server/slots.h"

#include <unistd.h>

#include <climits>
#include <ctime>
#include <memory>

#include "server/console.h"
#include "server/console_limits.h"
#include "server/core_snapshot.h"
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


// ---- the snapshot ------------------------------------------------------------------

namespace {

struct SlotTable {
    ClientSlot slots[MAX_SLOTS];
    int32_t connectionCounter = 0;
    bool slotsToReap = false;
};
std::unique_ptr<SlotTable> stagedSlots;

// A field added to a slot is carried by a handover only once visitSlot names it.
static_assert(sizeof(ClientSlot) == 8416, "a new field of ClientSlot goes into visitSlot, then this size");

template <class IO>
void visitSlot(IO& io, ClientSlot& slot) {
    io(slot.inUse);
    if (!slot.inUse) return;  // a free slot is reset: nothing of it is worth carrying
    io.descriptor(slot.fd);
    io.text(slot.name);
    io.text(slot.address);
    io(slot.saidHello);
    io.within(slot.serial, int32_t(1), INT32_MAX);  // 0 means no occupant to the loop's watches
    io.block(slot.lineBuffer, slot.lineLength, MAX_LINE);
    io(slot.linesHeld);
    io.within(slot.kind, KIND_SIGNALING, KIND_PIPE_LINKED);
    io.queue(slot.output, SLOT_QUEUE_SNAPSHOT_BOUND);
    io(slot.sendFailed);
    io(slot.connectedAt);
    io(slot.notReading);
    io(slot.acceptedMs);
    io(slot.lastHeardMs);
    io(slot.connectionLineHeld);
    io(slot.healthCheck);
}

template <class IO>
void visitSlotTable(IO& io, ClientSlot* table, int32_t& counter, bool& toReap) {
    for (int i = 0; i < MAX_SLOTS; ++i) visitSlot(io, table[i]);
    io(counter);
    io(toReap);
}

}  // namespace

void saveSlotTable(SnapshotWriter& io) { visitSlotTable(io, slots, connectionCounter, slotsToReap); }

void stageSlotTable(SnapshotReader& io) {
    stagedSlots = std::make_unique<SlotTable>();
    SlotTable& staged = *stagedSlots;
    visitSlotTable(io, staged.slots, staged.connectionCounter, staged.slotsToReap);
    // Two slots on one socket would each be served its bytes.
    for (int i = 0; i < MAX_SLOTS && io.ok(); ++i)
        for (int j = i + 1; j < MAX_SLOTS && io.ok(); ++j)
            if (staged.slots[i].inUse && staged.slots[j].inUse && staged.slots[i].fd >= 0 &&
                staged.slots[i].fd == staged.slots[j].fd)
                io.fail("a descriptor held by two slots");
}

void commitSlotTable() {
    if (!stagedSlots) return;
    const uint64_t now = monotonicMs();
    for (int i = 0; i < MAX_SLOTS; ++i) {
        ClientSlot& slot = slots[i];
        slot = std::move(stagedSlots->slots[i]);
        // Replies gathered and never offered (a snapshot is taken between turns, when
        // there are none) wait for the socket like any others, rather than for a turn
        // that gathers them again.
        if (slot.output.staged) {
            slot.output.staged = false;
            slot.output.sinceMs = now;
        }
        if (slot.inUse && slot.sendFailed) stagedSlots->slotsToReap = true;
    }
    connectionCounter = stagedSlots->connectionCounter;
    slotsToReap = stagedSlots->slotsToReap;
    stagedSlots.reset();
}

void discardSlotTable() { stagedSlots.reset(); }
