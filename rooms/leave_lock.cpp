// Changes to a room after its creation: leaving (the host's departure ends the room),
// locking by the host, and away or back for any member.
#include <cstring>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "connectivity/relay.h"
#include "rooms/room_list.h"
#include "rooms/room_metrics.h"
#include "rooms/room_peers.h"
#include "rooms/room_table.h"
#include "rooms/rooms.h"
#include "rooms/rooms_snapshot.h"
#include "server/console.h"
#include "server/console_limits.h"
#include "server/envelope.h"
#include "server/slots.h"
#include "server/text.h"

// ---- the pace of a member's own changes ------------------------------------------------

uint64_t stateChangeWaitMs(uint64_t paceMs, uint64_t nowMs) {
    const uint64_t ahead = uint64_t(STATE_CHANGES_BURST - 1) * STATE_CHANGE_MS;
    return paceMs > nowMs + ahead ? paceMs - nowMs - ahead : 0;
}

uint64_t stateChangeTaken(uint64_t paceMs, uint64_t nowMs) {
    return (paceMs > nowMs ? paceMs : nowMs) + STATE_CHANGE_MS;
}

namespace {

// Each slot's pace, told apart by its occupant's serial.
struct PaceRecord {
    int32_t serial = 0;
    uint64_t paceMs = 0;
};
PaceRecord paces[MAX_SLOTS];

// A room whose state is held back: when it goes out and which change it reports.
struct HeldState {
    int32_t hostSerial = 0;  // the room it is about; 0: nothing held
    int32_t member = -1;     // whose change it was, and that member's serial
    int32_t memberSerial = 0;
    uint64_t dueMs = 0;
    const char* event = nullptr;  // a literal
    char who[32] = {};
};
HeldState held[MAX_ROOMS];

uint64_t& paceOf(int index) {
    PaceRecord& record = paces[index];
    if (record.serial != slots[index].serial) record = PaceRecord{slots[index].serial, 0};
    return record.paceMs;
}

int32_t hostSerialOf(int room) {
    int host = roomHost(rooms[room]);
    return host >= 0 ? slots[host].serial : 0;
}

// A member's change: the room's state goes out now, or once when the member's pace
// allows, with whatever the state is then. Anything broadcast meanwhile carries it too.
void announceChange(int index, const char* event) {
    const ClientSlot& member = slots[index];
    const int room = roomPeers[index].room;
    const uint64_t now = monotonicMs();
    uint64_t& pace = paceOf(index);
    uint64_t waitMs = stateChangeWaitMs(pace, now);
    if (waitMs == 0) {
        pace = stateChangeTaken(pace, now);
        held[room] = HeldState{};
        broadcastRoomState(room, event, member.name);
        return;
    }
    HeldState& h = held[room];
    if (h.hostSerial != hostSerialOf(room) || h.member != index || h.memberSerial != member.serial) {
        h = HeldState{};
        h.hostSerial = hostSerialOf(room);
        h.member = index;
        h.memberSerial = member.serial;
    }
    h.dueMs = now + waitMs;
    h.event = event;
    copyToFixed(h.who, sizeof h.who, member.name);
}

}  // namespace

void sendHeldRoomStates(uint64_t nowMs) {
    for (int r = 0; r < MAX_ROOMS; ++r) {
        HeldState& h = held[r];
        if (h.hostSerial == 0 || nowMs < h.dueMs) continue;
        HeldState due = h;
        h = HeldState{};
        if (!rooms[r].inUse || hostSerialOf(r) != due.hostSerial) continue;  // the room ended meanwhile
        if (sameOccupant(due.member, due.memberSerial)) paceOf(due.member) = stateChangeTaken(paceOf(due.member), nowMs);
        broadcastRoomState(r, due.event, due.who);
    }
}

// The room ends: every member still in it is told "closed". They keep their away
// flag, since they did not choose to leave.
static void closeRemaining(Room& room, const char* msg) {
    for (int i = 0; i < room.playerCount; ++i) {
        roomPeers[room.members[i]].room = -1;
        sendMessage(room.members[i], json{{"t", "closed"}, {"msg", msg}});
    }
    room.playerCount = 0;
    room.inUse = false;
}

void leaveRoom(int index) {
    const ClientSlot& leaver = slots[index];
    RoomPeer& peer = roomPeers[index];
    int r = peer.room;
    if (r < 0) return;
    Room& room = rooms[r];
    bool wasHost = roomHost(room) == index;
    if (room.transport == TRANSPORT_RELAY) endRelayMembership(r, index);
    std::string name = leaver.name;

    int kept = 0;
    for (int i = 0; i < room.playerCount; ++i)
        if (room.members[i] != index) room.members[kept++] = room.members[i];
    room.playerCount = kept;
    peer.room = -1;
    peer.away = false;

    if (wasHost) {
        ++roomMetrics.roomsEnded[ROOM_ENDED_HOST_LEFT];
        if (showPeerLine(index)) logLine("room %s destroyed -- host '%s' left", room.code, name.c_str());
        closeRemaining(room, "the host left the room");
        return;
    }
    if (showPeerLine(index)) logLine("room %s: '%s' left (%d remain)", room.code, name.c_str(), int(room.playerCount));
    if (room.playerCount > 0) {
        broadcastRoomState(r, "leave", name.c_str());
    } else {
        room.inUse = false;
        ++roomMetrics.roomsEnded[ROOM_ENDED_EMPTY];
        if (showPeerLine(index)) logLine("room %s destroyed -- empty", room.code);
    }
}

void closeRoom(int r, const char* msg) {
    Room& room = rooms[r];
    if (!room.inUse) return;
    // Relay pipes go as when the host leaves; the host is still the first member.
    if (room.transport == TRANSPORT_RELAY && room.playerCount > 0) endRelayMembership(r, roomHost(room));
    ++roomMetrics.roomsEnded[ROOM_ENDED_CLOSED];
    closeRemaining(room, msg);
}

void handleLeave(int index, const json&) {
    if (roomPeers[index].room < 0) {
        sendError(index, NOT_IN_A_ROOM_TEXT);
        return;
    }
    leaveRoom(index);
    sendLine(index, roomsAfterLeaveLine());
}

void lockRoom(int index, const json& message) {
    const ClientSlot& host = slots[index];
    const int r = roomPeers[index].room;
    if (r < 0) {
        sendError(index, NOT_IN_A_ROOM_TEXT);
        return;
    }
    Room& room = rooms[r];
    if (roomHost(room) != index) {
        sendError(index, "only the room's host can lock it");
        return;
    }
    bool on = booleanMember(message, "on");
    if (on != room.locked) {
        room.locked = on;
        if (showPeerLine(index)) logLine("room %s %s by '%s'", room.code, on ? "LOCKED" : "unlocked", host.name);
    }
    // Sent also when nothing changed, so that every lock request is answered.
    announceChange(index, on ? "lock" : "unlock");
}

void setAway(int index, const json& message) {
    const ClientSlot& member = slots[index];
    RoomPeer& peer = roomPeers[index];
    bool on = booleanMember(message, "on");
    // Kept outside a room too: it shows once the peer enters one.
    peer.away = on;
    if (peer.room < 0) return;
    if (showPeerLine(index))
        logLine("room %s: '%s' is %s", rooms[peer.room].code, member.name, on ? "away (playing alone)" : "back");
    announceChange(index, on ? "away" : "back");
}

// ---- the snapshot ----------------------------------------------------------------------
// Both tables travel: a room state held back is owed to its members, and a pace is a
// limit that a griefer would otherwise find reset by an upgrade.

namespace {

// The changes a held state may report (announceChange's callers); it names them by place.
const char* const HELD_EVENTS[] = {"lock", "unlock", "away", "back"};
constexpr int32_t HELD_EVENT_KINDS = int32_t(sizeof HELD_EVENTS / sizeof HELD_EVENTS[0]);

template <class IO>
void visitHeld(IO& io, HeldState& h) {
    io(h.hostSerial);
    io.within(h.member, int32_t(-1), int32_t(MAX_SLOTS - 1));
    io(h.memberSerial);
    io(h.dueMs);
    int32_t event = -1;  // none
    if constexpr (!IO::reading)
        for (int32_t k = 0; k < HELD_EVENT_KINDS; ++k)
            if (h.event && strcmp(h.event, HELD_EVENTS[k]) == 0) event = k;
    io.within(event, int32_t(-1), HELD_EVENT_KINDS - 1);
    if constexpr (IO::reading) h.event = event >= 0 ? HELD_EVENTS[event] : nullptr;
    io.text(h.who);
}

struct StagedPacing {
    PaceRecord paces[MAX_SLOTS];
    HeldState held[MAX_ROOMS];
};
std::unique_ptr<StagedPacing> stagedPacing;

template <class IO>
void visitPacing(IO& io, PaceRecord (&paceTable)[MAX_SLOTS], HeldState (&heldTable)[MAX_ROOMS]) {
    for (PaceRecord& record : paceTable) {
        io(record.serial);
        io(record.paceMs);
    }
    for (HeldState& h : heldTable) visitHeld(io, h);
}

}  // namespace

void saveRoomPacing(SnapshotWriter& io) { visitPacing(io, paces, held); }

void stageRoomPacing(SnapshotReader& io) {
    stagedPacing = std::make_unique<StagedPacing>();
    visitPacing(io, stagedPacing->paces, stagedPacing->held);
}

void commitRoomPacing() {
    if (!stagedPacing) return;
    for (int i = 0; i < MAX_SLOTS; ++i) paces[i] = stagedPacing->paces[i];
    for (int r = 0; r < MAX_ROOMS; ++r) held[r] = stagedPacing->held[r];
    stagedPacing.reset();
}

void discardRoomPacing() { stagedPacing.reset(); }
