// The relay carrier. When two games cannot reach each other, each opens extra
// connections ("pipes") to the server; a joiner's end and the host's end are linked
// and the server copies raw bytes between them, charged to the room's budget.
//
//   tokens        newRelayToken, drawn from the one random source (server/random.h)
//   handshake     handlePipe and its host's-end / joiner's-end halves
//   carrying      pipeWants, servePipeEnd, pipeWantsRead, readPipe, flushPipeOutput
//   budget        refilledBudget, refillRelayBudgets
//   tear-down     expireWaitingPipes, closePipePartner, endRelayMembership
#include "connectivity/relay.h"

#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "connectivity/connectivity_metrics.h"
#include "connectivity/connectivity_snapshot.h"
#include "connectivity/net_peers.h"
#include "rooms/room_peers.h"
#include "rooms/room_table.h"
#include "server/config.h"
#include "server/console.h"
#include "server/envelope.h"
#include "server/event_loop.h"
#include "server/metrics.h"
#include "server/poller.h"
#include "server/random.h"
#include "server/slot_output.h"
#include "server/slots.h"
#include "server/text.h"

namespace {

uint32_t pipeIdCounter = 0;  // number of the last pipe opened
uint32_t stagedPipeIdCounter = 0;

const char* const HEX_DIGITS = "0123456789abcdef";
const char* const TOKEN_INVALID = "the relay token is not valid (any more)";

// ---- helpers -------------------------------------------------------------------

bool validRoom(int room) { return room >= 0 && room < MAX_ROOMS; }

void refusePipe(int index, const char* msg) {
    sendError(index, msg, "pipe");
    disconnectSlot(index);
}

// The signaling connection that holds this token and may open pipes with it. Only a
// member of a relay room qualifies: a pipe opened from any other room would not be
// torn down when that room ends, and could later draw on the budget of a relay room
// that reuses the record.
int findTokenOwner(int self, const std::string& token) {
    for (int i = 0; i < MAX_SLOTS; ++i) {
        const ClientSlot& slot = slots[i];
        if (i == self || !slot.inUse || slot.kind != KIND_SIGNALING) continue;
        const char* held = netPeers[i].relayToken;
        const int room = roomPeers[i].room;
        if (held[0] == '\0' || !validRoom(room)) continue;
        if (rooms[room].transport != TRANSPORT_RELAY) continue;
        if (constantTimeEqual(held, strlen(held), token.data(), token.size())) return i;
    }
    return -1;
}

void linkHostEnd(int index, int owner, int room, const json& message) {
    uint32_t id = 0;
    if (auto value = unsignedMember(message, "id")) id = uint32_t(*value);  // modulo 2^32
    int waiting = -1;
    for (int i = 0; id != 0 && i < MAX_SLOTS; ++i) {
        const ClientSlot& slot = slots[i];
        if (slot.inUse && slot.kind == KIND_PIPE_WAITING && netPeers[i].pipeId == id && netPeers[i].pipeRoom == room) {
            waiting = i;
            break;
        }
    }
    if (waiting < 0) {
        refusePipe(index, "no joiner is waiting for that pipe (it may have given up)");
        return;
    }
    // "piped" goes out (or into each end's queue) before the ends are linked: from
    // then on nothing but the partner's bytes is written to either, and the loop
    // never waits on them.
    const json piped = {{"t", "piped"}};
    sendMessage(waiting, piped);
    sendMessage(index, piped);
    flushOutput(waiting);  // not gathered for the end of the turn: the ends are pipes by then
    flushOutput(index);
    ClientSlot& host = slots[index];
    ClientSlot& joiner = slots[waiting];
    NetPeer& hostLink = netPeers[index];
    NetPeer& joinerLink = netPeers[waiting];
    host.kind = KIND_PIPE_LINKED;
    hostLink.pipeRoom = room;
    hostLink.owner = owner;
    hostLink.ownerSerial = slots[owner].serial;
    hostLink.hostEnd = true;
    hostLink.partner = waiting;
    hostLink.partnerSerial = joiner.serial;
    joiner.kind = KIND_PIPE_LINKED;
    joinerLink.partner = index;
    joinerLink.partnerSerial = host.serial;
    slotWantsChanged(waiting);  // now a linked end, read by what its partner holds
    const char* joinerName =
        sameOccupant(joinerLink.owner, joinerLink.ownerSerial) ? slots[joinerLink.owner].name : "?";
    if (peerLineInBudget()) logLine("room %s: pipe %u up ('%s' <-> host)", rooms[room].code, unsigned(id), joinerName);
}

void openJoinerEnd(int index, int owner, int room) {
    int joinerEnds = 0;
    for (int i = 0; i < MAX_SLOTS; ++i) {
        const ClientSlot& slot = slots[i];
        if (slot.inUse && isPipeEnd(slot.kind) && netPeers[i].pipeRoom == room && !netPeers[i].hostEnd) ++joinerEnds;
    }
    if (joinerEnds >= MAX_JOINER_PIPES) {
        refusePipe(index, "too many pipes for this room");
        return;
    }
    NetPeer& end = netPeers[index];
    end.pipeRoom = room;
    slots[index].kind = KIND_PIPE_WAITING;
    if (++pipeIdCounter == 0) ++pipeIdCounter;  // 0 never names a pipe, even after wrapping
    end.pipeId = pipeIdCounter;
    end.waitingSinceMs = monotonicMs();
    end.owner = owner;
    end.ownerSerial = slots[owner].serial;
    sendMessage(roomHost(rooms[room]), json{{"t", "pipe"}, {"id", end.pipeId}});
    if (peerLineInBudget())
        logLine("room %s: '%s' asks for pipe %u", rooms[room].code, slots[owner].name, unsigned(end.pipeId));
}

// A queue takes its whole reservation at once, so a busy pipe's queue never grows
// on the steady path: the most an end can hold, and room for a "piped" line queued
// in front of the partner's bytes.
constexpr size_t PIPE_QUEUE_RESERVE = PIPE_QUEUE_CAPACITY + 64;
// Reads an idle linked end may take in one turn, passed on together.
constexpr int PIPE_GATHER_READS = 4;

}  // namespace

// ---- tokens --------------------------------------------------------------------------

void newRelayToken(int index) {
    NetPeer& slot = netPeers[index];
    uint32_t draws[RELAY_TOKEN_LENGTH];
    if (!drawRandom(draws, sizeof draws)) {
        // A guessable token would let anyone into the room's pipes: better none.
        memset(slot.relayToken, 0, sizeof slot.relayToken);
        logLine("!! no random source for relay tokens");
        return;
    }
    char token[RELAY_TOKEN_LENGTH + 1];
    for (size_t i = 0; i < RELAY_TOKEN_LENGTH; ++i) token[i] = HEX_DIGITS[draws[i] & 0xF];
    token[RELAY_TOKEN_LENGTH] = '\0';
    copyToFixed(slot.relayToken, sizeof slot.relayToken, token);
    memset(draws, 0, sizeof draws);
}

void startRelayRoom(int room, int host) {
    rooms[room].relayBudget = RELAY_BUDGET_CAP;
    rooms[room].relayRefillMs = int64_t(monotonicMs());
    newRelayToken(host);
}

// ---- handshake -----------------------------------------------------------------------

void handlePipe(int index, const json& message) {
    ClientSlot& slot = slots[index];
    if (slot.saidHello || slot.kind != KIND_SIGNALING) {
        sendError(index, NOT_ALLOWED_TEXT);
        disconnectSlot(index);
        return;
    }
    std::string token = stringMember(message, "tok");
    int owner = token.size() == RELAY_TOKEN_LENGTH ? findTokenOwner(index, token) : -1;
    if (owner < 0) {
        refusePipe(index, TOKEN_INVALID);
        return;
    }
    int roomIndex = roomPeers[owner].room;
    if (roomHost(rooms[roomIndex]) == owner) {
        linkHostEnd(index, owner, roomIndex, message);
    } else {
        openJoinerEnd(index, owner, roomIndex);
    }
}

// ---- carrying ------------------------------------------------------------------------

uint32_t pipeWants(int index) {
    // A throttled end is not read, but its hang-up and errors are still watched, so a
    // game that closes it frees its descriptor and its place among the room's pipes.
    uint32_t wants = IO_HANGUP;
    if (pipeWantsRead(index)) wants |= IO_READ;
    if (pendingSize(slots[index]) > 0) wants |= IO_WRITE;
    return wants;
}

void servePipeEnd(int index, uint32_t ready) {
    ClientSlot& end = slots[index];
    const int32_t serial = end.serial;
    if (ready & IO_WRITE) {
        flushPipeOutput(index);
        if (!sameOccupant(index, serial)) return;
    }
    // The gate is asked again: this turn's reads may have filled the partner's queue.
    if (pipeWantsRead(index)) {
        if (ready & (IO_READ | IO_HANGUP | IO_ERROR)) readPipe(index);
    } else if (ready & (IO_HANGUP | IO_ERROR)) {
        disconnectSlot(index);  // unread bytes are lost with the pipe, as on any close
    }
}

bool pipeWantsRead(int index) {
    const NetPeer& end = netPeers[index];
    int partnerIndex = end.partner;
    if (partnerIndex < 0 || partnerIndex >= MAX_SLOTS || !slots[partnerIndex].inUse) return false;
    if (pendingSize(slots[partnerIndex]) > PIPE_QUEUE_LIMIT) return false;
    return validRoom(end.pipeRoom) && rooms[end.pipeRoom].relayBudget >= 1;
}

void readPipe(int index) {
    const NetPeer& end = netPeers[index];
    // An idle pipe gathers up to PIPE_GATHER_READS reads (each at most PIPE_READ_SIZE,
    // the gate asked before each) and passes them on in one send. The cost of relaying
    // is the kernel's, not this loop's: every send wakes the receiving game, and on a
    // busy machine that wake-up often takes the CPU from the server at once, so fewer,
    // larger sends decide the rate. With nothing queued for the partner the gathered
    // bytes stay within the queue's bound even if none of them go out.
    static char buffer[PIPE_READ_SIZE * PIPE_GATHER_READS];
    const int partnerIndex = end.partner;
    const bool idle = sameOccupant(partnerIndex, end.partnerSerial) && pendingSize(slots[partnerIndex]) == 0;
    size_t held = 0;
    bool closed = false;
    for (int reads = 0; reads < (idle ? PIPE_GATHER_READS : 1); ++reads) {
        if (reads > 0 && !(validRoom(end.pipeRoom) && rooms[end.pipeRoom].relayBudget >= 1)) break;
        ssize_t n = recv(slots[index].fd, buffer + held, PIPE_READ_SIZE, 0);
        if (n < 0 && wouldBlock(errno)) break;
        if (n <= 0) {
            closed = true;
            break;
        }
        if (!sameOccupant(partnerIndex, end.partnerSerial)) {
            disconnectSlot(index);
            return;
        }
        if (validRoom(end.pipeRoom)) {
            // May go below zero: a read is never cut short; later refills pay it back
            // before the gate opens again.
            rooms[end.pipeRoom].relayBudget -= n;
            rooms[end.pipeRoom].relayedBytes += uint64_t(n);
            connectivityMetrics.relayedBytes += uint64_t(n);
        }
        held += size_t(n);
        if (n < PIPE_READ_SIZE) break;  // drained for now
    }
    if (held > 0) {
        // An idle pipe passes the bytes straight on without copying them into a queue;
        // behind queued bytes they wait their turn, to keep the order. The read gate
        // bounds the queue, so no limit is set here.
        QueueResult result = writeOrQueue(slots[partnerIndex], buffer, held, SIZE_MAX, PIPE_QUEUE_RESERVE, monotonicMs());
        if (result == QUEUE_BROKEN) closed = true;  // the partner goes with it
    }
    if (closed) disconnectSlot(index);
}

void flushPipeOutput(int index) {
    if (flushQueue(slots[index], monotonicMs()) == QUEUE_BROKEN) disconnectSlot(index);
}

// ---- budget --------------------------------------------------------------------------

int64_t refilledBudget(int64_t budget, uint64_t elapsedMs, int32_t relayKbps) {
    if (budget >= RELAY_BUDGET_CAP) return RELAY_BUDGET_CAP;
    if (relayKbps <= 0) return budget;
    // added = elapsed x kbps x 1024 / 8 / 125, split at multiples of 125 ms so that
    // no product can leave 64 bits: perMs < 2^38 and the remainder below 125.
    const uint64_t perMs = uint64_t(relayKbps) * 128;
    const uint64_t headroom = uint64_t(RELAY_BUDGET_CAP) - uint64_t(budget);  // exact, < 2^64
    const uint64_t whole = elapsedMs / 125;
    const uint64_t part = (elapsedMs % 125) * perMs / 125;
    if (whole > std::numeric_limits<uint64_t>::max() / perMs) return RELAY_BUDGET_CAP;
    const uint64_t added = whole * perMs;
    if (added >= headroom || part >= headroom - added) return RELAY_BUDGET_CAP;
    // The sum lies between budget and the cap, so it fits; the unsigned addition
    // avoids a signed overflow on the way there.
    return int64_t(uint64_t(budget) + added + part);
}

void refillRelayBudgets(uint64_t now) {
    for (int roomIndex = 0; roomIndex < MAX_ROOMS; ++roomIndex) {
        Room& room = rooms[roomIndex];
        if (!room.inUse || room.transport != TRANSPORT_RELAY) continue;
        if (room.relayRefillMs >= 0 && uint64_t(room.relayRefillMs) >= now) continue;
        uint64_t elapsed = now - uint64_t(room.relayRefillMs < 0 ? 0 : room.relayRefillMs);
        room.relayRefillMs = int64_t(now);
        room.relayBudget = refilledBudget(room.relayBudget, elapsed, config.relayKbps);
    }
}

// ---- tear-down -----------------------------------------------------------------------

void expireWaitingPipes(uint64_t now) {
    for (int i = 0; i < MAX_SLOTS; ++i) {
        ClientSlot& slot = slots[i];
        if (!slot.inUse || slot.kind != KIND_PIPE_WAITING) continue;
        const uint64_t since = netPeers[i].waitingSinceMs;
        if (now <= since || now - since <= HOST_ANSWER_TIMEOUT) continue;
        refusePipe(i, "the host did not answer in time");
    }
}

void closePipePartner(int index) {
    NetPeer& end = netPeers[index];
    int partnerIndex = end.partner;
    if (partnerIndex < 0) return;
    end.partner = -1;
    // Both links are cleared before the partner goes, so its own disconnection does
    // not come back here.
    if (sameOccupant(partnerIndex, end.partnerSerial)) {
        netPeers[partnerIndex].partner = -1;
        disconnectSlot(partnerIndex);
    }
}

void endRelayMembership(int roomIndex, int leaver) {
    if (!validRoom(roomIndex) || leaver < 0 || leaver >= MAX_SLOTS) return;
    Room& room = rooms[roomIndex];
    const bool host = roomHost(room) == leaver;
    const int32_t serial = slots[leaver].serial;
    for (int i = 0; i < MAX_SLOTS; ++i) {
        const ClientSlot& slot = slots[i];
        if (i == leaver || !slot.inUse || !isPipeEnd(slot.kind)) continue;
        const NetPeer& end = netPeers[i];
        bool opened = end.owner == leaver && end.ownerSerial == serial;
        if (opened || (host && end.pipeRoom == roomIndex)) disconnectSlot(i);  // takes its partner along
    }
    if ((host || room.playerCount <= 1) && peerLineInBudget())
        logLine("room %s: relayed %llu KB in total", room.code, (unsigned long long)(room.relayedBytes / 1024));
}

// ---- the snapshot ----------------------------------------------------------------------
// The pipes' numbers go on from the last: a host's "pipe" answer names the joiner's end
// by its number. Tokens are drawn from the process's own random source, which is not
// state; the tokens themselves are in the connections' records (connectivity/net_peers.h).

void saveRelay(SnapshotWriter& io) { io(pipeIdCounter); }

void stageRelay(SnapshotReader& io) {
    stagedPipeIdCounter = 0;
    io(stagedPipeIdCounter);
}

void commitRelay() { pipeIdCounter = stagedPipeIdCounter; }

void discardRelay() { stagedPipeIdCounter = 0; }
