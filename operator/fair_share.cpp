#include "operator/fair_share.h"

#include <cstring>

#include "server/config.h"
#include "server/console.h"
#include "server/envelope.h"
#include "server/metrics.h"
#include "server/slots.h"

// ---- Connections per address -------------------------------------------------

int slotsHeldBy(const ClientSlot* table, int count, const char* address) {
    int held = 0;
    for (int i = 0; i < count; ++i)
        if (table[i].inUse && strcmp(table[i].address, address) == 0) ++held;
    return held;
}

bool mayConnect(int held, int32_t cap) { return cap <= 0 || held < cap; }

// ---- Making room when every slot is taken ---------------------------------------

namespace {

bool idleInLobby(const ClientSlot& slot) {
    return slot.inUse && !slot.sendFailed && slot.kind == KIND_SIGNALING && slot.saidHello && slot.room < 0 &&
           !slot.upload;
}

}  // namespace

int slotToGiveUp(const ClientSlot* table, int count, const char* address) {
    int silent = -1;
    for (int i = 0; i < count; ++i) {
        const ClientSlot& slot = table[i];
        if (!slot.inUse || slot.sendFailed || slot.saidHello || slot.kind != KIND_SIGNALING) continue;
        if (silent < 0 || slot.acceptedMs < table[silent].acceptedMs) silent = i;
    }
    if (silent >= 0) return silent;
    if (slotsHeldBy(table, count, address) >= SHARED_ADDRESS_SLOTS) return -1;
    int chosen = -1;
    int chosenHeld = SHARED_ADDRESS_SLOTS;  // an address must hold more than this
    for (int i = 0; i < count; ++i) {
        const ClientSlot& slot = table[i];
        if (!idleInLobby(slot)) continue;
        int held = slotsHeldBy(table, count, slot.address);
        if (held > chosenHeld || (held == chosenHeld && chosen >= 0 && slot.lastHeardMs < table[chosen].lastHeardMs)) {
            chosen = i;
            chosenHeld = held;
        }
    }
    return chosen;
}

// ---- Greeting deadline --------------------------------------------------------

bool greetingOverdue(const ClientSlot& slot, uint64_t acceptedMs, uint64_t nowMs) {
    if (!slot.inUse || slot.saidHello || slot.kind != KIND_SIGNALING) return false;
    return nowMs >= acceptedMs && nowMs - acceptedMs >= GREETING_DEADLINE_MS;
}

// ---- The server's records and hooks -----------------------------------------------

namespace {

// When each slot's occupant was accepted, told apart by its serial.
struct AcceptRecord {
    int32_t serial = 0;       // occupant this record is about
    uint64_t acceptedMs = 0;  // when it was accepted
};

AcceptRecord acceptRecords[MAX_SLOTS];

}  // namespace

bool addressMayConnect(const char* address) {
    return mayConnect(slotsHeldBy(slots, MAX_SLOTS, address), config.maxPerAddress);
}

void noteAccepted(int index) {
    acceptRecords[index].serial = slots[index].serial;
    acceptRecords[index].acceptedMs = monotonicMs();
}

void closeSilentConnections(uint64_t nowMs) {
    for (int i = 0; i < MAX_SLOTS; ++i) {
        // Only occupants whose acceptance was noted here have a deadline.
        if (acceptRecords[i].serial != slots[i].serial || slots[i].serial == 0) continue;
        if (!greetingOverdue(slots[i], acceptRecords[i].acceptedMs, nowMs)) continue;
        ++metrics.connectionsRefused[REFUSED_GREETING_DEADLINE];
        sendError(i, "no hello within 10 s -- dropping the connection");
        disconnectSlot(i);
    }
}

int makeRoomFor(const char* address) {
    int index = slotToGiveUp(slots, MAX_SLOTS, address);
    if (index < 0) return -1;
    ++metrics.peersDropped[DROP_MAKING_ROOM];
    sendError(index, "the server is full -- making room for another player");
    disconnectSlot(index);
    return slots[index].inUse ? -1 : index;
}

void resetFairShares() {
    for (AcceptRecord& record : acceptRecords) record = AcceptRecord{};
}
