// Changes to a room after its creation: leaving (the host's departure ends the room),
// locking by the host, and away or back for any member.
#include <string>

#include <nlohmann/json.hpp>

#include "connectivity/relay.h"
#include "rooms/room_list.h"
#include "rooms/room_table.h"
#include "rooms/rooms.h"
#include "server/console.h"
#include "server/console_limits.h"
#include "server/envelope.h"
#include "server/metrics.h"
#include "server/slots.h"

// The room ends: every member still in it is told "closed". They keep their away
// flag, since they did not choose to leave.
static void closeRemaining(Room& room, const char* msg) {
    for (int i = 0; i < room.playerCount; ++i) {
        slots[room.members[i]].room = -1;
        sendMessage(room.members[i], json{{"t", "closed"}, {"msg", msg}});
    }
    room.playerCount = 0;
    room.inUse = false;
}

void leaveRoom(int index) {
    ClientSlot& leaver = slots[index];
    int r = leaver.room;
    if (r < 0) return;
    Room& room = rooms[r];
    bool wasHost = roomHost(room) == index;
    if (room.transport == TRANSPORT_RELAY) endRelayMembership(r, index);
    std::string name = leaver.name;

    int kept = 0;
    for (int i = 0; i < room.playerCount; ++i)
        if (room.members[i] != index) room.members[kept++] = room.members[i];
    room.playerCount = kept;
    leaver.room = -1;
    leaver.away = false;

    if (wasHost) {
        ++metrics.roomsEnded[ROOM_ENDED_HOST_LEFT];
        if (showPeerLine(index)) logLine("room %s destroyed -- host '%s' left", room.code, name.c_str());
        closeRemaining(room, "the host left the room");
        return;
    }
    if (showPeerLine(index)) logLine("room %s: '%s' left (%d remain)", room.code, name.c_str(), int(room.playerCount));
    if (room.playerCount > 0) {
        broadcastRoomState(r, "leave", name.c_str());
    } else {
        room.inUse = false;
        ++metrics.roomsEnded[ROOM_ENDED_EMPTY];
        if (showPeerLine(index)) logLine("room %s destroyed -- empty", room.code);
    }
}

void closeRoom(int r, const char* msg) {
    Room& room = rooms[r];
    if (!room.inUse) return;
    // Relay pipes go as when the host leaves; the host is still the first member.
    if (room.transport == TRANSPORT_RELAY && room.playerCount > 0) endRelayMembership(r, roomHost(room));
    ++metrics.roomsEnded[ROOM_ENDED_CLOSED];
    closeRemaining(room, msg);
}

void handleLeave(int index, const json&) {
    if (slots[index].room < 0) {
        sendError(index, "you are not in a room");
        return;
    }
    leaveRoom(index);
    sendLine(index, roomsAfterLeaveLine());
}

void lockRoom(int index, const json& message) {
    ClientSlot& host = slots[index];
    if (host.room < 0) {
        sendError(index, "you are not in a room");
        return;
    }
    Room& room = rooms[host.room];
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
    broadcastRoomState(host.room, on ? "lock" : "unlock", host.name);
}

void setAway(int index, const json& message) {
    ClientSlot& member = slots[index];
    bool on = booleanMember(message, "on");
    // Kept outside a room too: it shows once the peer enters one.
    member.away = on;
    if (member.room < 0) return;
    if (showPeerLine(index))
        logLine("room %s: '%s' is %s", rooms[member.room].code, member.name, on ? "away (playing alone)" : "back");
    broadcastRoomState(member.room, on ? "away" : "back", member.name);
}
