/*
 * Shares the connection slots among addresses: it caps what one address may hold, closes signaling
 * connections that do not say hello in time, and picks one to drop when a newcomer needs room. The
 * choice rests on a record per slot, taken at acceptance and matched to the occupant by serial,
 * and on a table of addresses that lost a connection. makeRoomFor frees a slot and leaves its
 * number for noteAccepted, which marks the newcomer's record. All of this state travels in the
 * snapshot, staged first and then committed or discarded.
 */
#include "operator/fair_share.h"

#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "rooms/room_peers.h"
#include "server/config.h"
#include "server/console.h"
#include "server/envelope.h"
#include "server/metrics.h"
#include "server/slots.h"
#include "server/snapshot.h"
#include "uploads/upload_peers.h"

// ---- Connections per address -------------------------------------------------

int slotsHeldBy(const ClientSlot* table, int count, const char* address) {
    int held = 0;
    for (int i = 0; i < count; ++i)
        if (table[i].inUse && strcmp(table[i].address, address) == 0) ++held;
    return held;
}

// `held` leaves the newcomer out: with a cap of 4, an address holding 3 gets one more and one
// holding 4 does not. Zero or less means no cap.
bool mayConnect(int held, int32_t cap) { return cap <= 0 || held < cap; }

// ---- Making room when every slot is taken ---------------------------------------

namespace {

// The serials must match, or the record's times belong to an earlier occupant. A silent connection
// may go even when engaged, a greeted one only when it is not.
bool givesWay(const ClientSlot& slot, bool engaged, const AcceptRecord& record) {
    return slot.inUse && !slot.sendFailed && slot.kind == KIND_SIGNALING && record.serial == slot.serial &&
           record.serial != 0 && (!slot.saidHello || !engaged);
}

}  // namespace

// Makes up to four passes: silent, then greeted connections that are unshielded or no longer
// young, then the same two among young shielded ones. Within a pass the address holding most loses
// one: with 5 against 2, the first gives up its oldest silent connection, or the greeted one heard
// from least recently. Equal times leave the lower slot chosen.
int slotToGiveUp(const ClientSlot* table, const bool* engaged, const AcceptRecord* records, int count,
                 uint32_t address, uint64_t nowMs) {
    constexpr int MOST = 1024;
    int held[MOST] = {};  // connections of each slot's address, for the first MOST slots
    if (count > MOST) count = MOST;
    int newcomerHeld = 0;
    for (int i = 0; i < count; ++i) {
        if (!table[i].inUse || records[i].serial != table[i].serial) continue;
        if (records[i].address == address) ++newcomerHeld;
        for (int j = 0; j < count; ++j)
            if (table[j].inUse && records[j].serial == table[j].serial && records[j].address == records[i].address)
                ++held[i];
    }
    for (int young = 0; young < 2; ++young) {
        for (int greeted = 0; greeted < 2; ++greeted) {
            // A greeted connection goes only for a newcomer whose address holds fewer than
            // SHARED_ADDRESS_SLOTS, and below only from an address holding more than that.
            if (greeted && newcomerHeld >= SHARED_ADDRESS_SLOTS) continue;
            int chosen = -1;
            for (int i = 0; i < count; ++i) {
                const ClientSlot& slot = table[i];
                const AcceptRecord& record = records[i];
                if (!givesWay(slot, engaged[i], record) || slot.saidHello != bool(greeted)) continue;
                uint64_t age = nowMs > record.acceptedMs ? nowMs - record.acceptedMs : 0;
                // A shielded connection that was itself given a freed slot is passed over in every
                // pass until GREETING_DEADLINE_MS, or the next newcomer could push it out before
                // its hello.
                if (record.shielded && record.madeRoom && age < GREETING_DEADLINE_MS) continue;
                if ((record.shielded && age < YOUNG_CONNECTION_MS) != bool(young)) continue;
                if (greeted && held[i] <= SHARED_ADDRESS_SLOTS) continue;
                if (chosen >= 0) {
                    if (held[i] < held[chosen]) continue;
                    if (held[i] == held[chosen]) {
                        uint64_t mine = greeted ? slot.lastHeardMs : record.acceptedMs;
                        uint64_t theirs = greeted ? table[chosen].lastHeardMs : records[chosen].acceptedMs;
                        if (mine >= theirs) continue;
                    }
                }
                chosen = i;
            }
            if (chosen >= 0) return chosen;
        }
    }
    return -1;
}

// Reuses the address's own record, else the one with the smallest time. Unused records hold 0 and
// so go first, which is why a loss at time 0 is stored as 1.
void noteLoss(LossTable& table, uint32_t address, uint64_t nowMs) {
    LossRecord* slot = nullptr;
    for (LossRecord& record : table.records) {
        if (record.lostMs != 0 && record.address == address) {
            slot = &record;
            break;
        }
        if (!slot || record.lostMs < slot->lostMs) slot = &record;
    }
    slot->address = address;
    slot->lostMs = nowMs > 0 ? nowMs : 1;
}

// An address without a remembered loss is shielded; one with a loss is shielded again once
// RECONNECT_MEMORY_MS has passed.
bool shieldedAddress(const LossTable& table, uint32_t address, uint64_t nowMs) {
    for (const LossRecord& record : table.records)
        if (record.lostMs != 0 && record.address == address)
            return nowMs >= record.lostMs && nowMs - record.lostMs >= RECONNECT_MEMORY_MS;
    return true;
}

// ---- Greeting deadline --------------------------------------------------------

bool greetingOverdue(const ClientSlot& slot, uint64_t acceptedMs, uint64_t nowMs) {
    if (!slot.inUse || slot.saidHello || slot.kind != KIND_SIGNALING) return false;
    return nowMs >= acceptedMs && nowMs - acceptedMs >= GREETING_DEADLINE_MS;
}

// ---- The server's records and hooks -----------------------------------------------

namespace {

AcceptRecord acceptRecords[MAX_SLOTS];
LossTable losses;
int madeRoomAt = -1;  // the slot makeRoomFor just freed, for the newcomer's record

uint32_t parsedAddress(const char* text) {
    in_addr parsed{};
    return inet_pton(AF_INET, text, &parsed) == 1 ? ntohl(parsed.s_addr) : 0;
}

}  // namespace

bool addressMayConnect(const char* address) {
    return mayConnect(slotsHeldBy(slots, MAX_SLOTS, address), config.maxPerAddress);
}

// Must run after the slot is filled, since its serial and address are read here. madeRoomAt is
// cleared whichever slot was accepted, so the mark serves one acceptance at most.
void noteAccepted(int index) {
    AcceptRecord& record = acceptRecords[index];
    uint64_t now = monotonicMs();
    record.serial = slots[index].serial;
    record.address = parsedAddress(slots[index].address);
    record.acceptedMs = now;
    record.madeRoom = madeRoomAt == index;
    record.shielded = shieldedAddress(losses, record.address, now);
    madeRoomAt = -1;
}

// Must run while the slot still holds its occupant's serial and hello state. Only a signaling
// connection that never said hello counts as a loss.
void noteReleased(int index) {
    const ClientSlot& slot = slots[index];
    if (acceptRecords[index].serial != slot.serial || slot.serial == 0) return;
    if (!slot.saidHello && slot.kind == KIND_SIGNALING) noteLoss(losses, acceptRecords[index].address, monotonicMs());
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
    uint64_t now = monotonicMs();
    bool engaged[MAX_SLOTS];
    for (int i = 0; i < MAX_SLOTS; ++i) engaged[i] = roomPeers[i].room >= 0 || peerUploads[i];
    int index = slotToGiveUp(slots, engaged, acceptRecords, MAX_SLOTS, parsedAddress(address), now);
    if (index < 0) return -1;
    // Noted here as well because noteReleased passes over connections that had said hello.
    noteLoss(losses, acceptRecords[index].address, now);
    ++metrics.peersDropped[DROP_MAKING_ROOM];
    sendError(index, "the server is full -- making room for another player");
    disconnectSlot(index);
    if (slots[index].inUse) return -1;
    madeRoomAt = index;
    return index;
}

void resetFairShares() {
    for (AcceptRecord& record : acceptRecords) record = AcceptRecord{};
    losses = LossTable{};
    madeRoomAt = -1;
}

// ---- the snapshot ------------------------------------------------------------------

namespace {

struct FairShares {
    AcceptRecord accepts[MAX_SLOTS];
    LossTable losses;
    int32_t madeRoomAt = -1;
};

// Saving and staging share this one walk, so fields are read in the order they were written.
template <class IO>
void visitFairShares(IO& io, AcceptRecord* accepts, LossTable& table, int32_t& madeRoom) {
    for (int i = 0; i < MAX_SLOTS; ++i) {
        AcceptRecord& record = accepts[i];
        io(record.serial);
        io(record.address);
        io(record.acceptedMs);
        io(record.madeRoom);
        io(record.shielded);
    }
    for (LossRecord& loss : table.records) {
        io(loss.address);
        io(loss.lostMs);
    }
    io.within(madeRoom, int32_t(-1), int32_t(MAX_SLOTS - 1));
}

std::unique_ptr<FairShares> stagedShares;

}  // namespace

void saveFairShares(SnapshotWriter& io) {
    int32_t madeRoom = madeRoomAt;
    visitFairShares(io, acceptRecords, losses, madeRoom);
}

void stageFairShares(SnapshotReader& io) {
    stagedShares = std::make_unique<FairShares>();
    visitFairShares(io, stagedShares->accepts, stagedShares->losses, stagedShares->madeRoomAt);
}

// Needs an earlier stageFairShares; until this runs, the records in use are untouched.
void commitFairShares() {
    for (int i = 0; i < MAX_SLOTS; ++i) acceptRecords[i] = stagedShares->accepts[i];
    losses = stagedShares->losses;
    madeRoomAt = stagedShares->madeRoomAt;
    stagedShares.reset();
}

void discardFairShares() { stagedShares.reset(); }
