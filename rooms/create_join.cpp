// "create" and "join": checking the request, filling the room record, the "joined"
// reply, the guards on room passwords (per connection, and per address and per room
// through the limits), and the rooms one address may host.
#include <cstring>
#include <string>

#include "connectivity/addresses.h"
#include "connectivity/probe.h"
#include "connectivity/relay.h"
#include "rooms/room_guards.h"
#include "rooms/room_table.h"
#include "rooms/rooms.h"
#include "server/config.h"
#include "server/console.h"
#include "server/console_limits.h"
#include "server/envelope.h"
#include "server/metrics.h"
#include "server/slots.h"
#include "server/text.h"

// Reads the peer's LAN addresses and Steam id; done before the room is settled, and
// kept even when the room is refused afterwards.
static void readPeerAddresses(const json& message, int slot) {
    slots[slot].lanCount = readLanAddresses(message, slot);
    readSteamId(message, slot);
}

void createRoom(int slot, const json& message) {
    ClientSlot& host = slots[slot];
    if (host.room >= 0) {
        sendError(slot, "you are already in a room");
        return;
    }
    std::string wanted = stringMember(message, "name");
    if (wanted.empty()) wanted = defaultRoomName(host.name);
    // Tested as it will be stored: two names that differ only past the cut would
    // otherwise both get rooms and show the lobby two identical names. Default
    // names are short enough never to be cut.
    char stored[sizeof rooms[0].name];
    copyToFixed(stored, sizeof stored, wanted);
    if (roomNameTaken(stored)) {
        sendError(slot, "a room with that name already exists");
        return;
    }
    int k = addressMayHost(slot, false) ? findFreeRoom() : -1;
    if (k < 0) {
        sendError(slot, "too many rooms");
        return;
    }
    Room& room = rooms[k];
    wipeRoom(k);
    room.inUse = true;
    assignRoomCode(k);
    copyToFixed(room.name, sizeof room.name, stored);

    std::string pw = stringMember(message, "pw");
    if (pw.size() > size_t(MAX_PASSWORD)) {
        wipeRoom(k);
        sendError(slot, "that password is too long");
        return;
    }
    if (!pw.empty()) {
        room.hasPassword = true;
        copyToFixed(room.password, sizeof room.password, pw);
    }
    std::string addr = stringMember(message, "addr");
    copyToFixed(room.hostAddr, sizeof room.hostAddr, addr.empty() ? std::string(host.address) : addr);
    room.port = host.gamePort;
    readPeerAddresses(message, slot);

    Transport transport = transportFromText(stringMember(message, "tr"));
    if (transport == TRANSPORT_RELAY) {
        // The new room's transport is still none, so it is not among those counted.
        // A negative allowance refuses every relay room, as 0 does.
        int used = countRelayRooms();
        bool ownShare = addressMayHost(slot, true);
        if (!(used < config.relayRooms) || !ownShare) {
            if (!showPeerLine(slot))
                ;
            else if (ownShare)
                logLine("'%s' wanted a relay room but %d/%d are in use -- refused", host.name, used,
                        int(config.relayRooms));
            else
                logLine("'%s' wanted a relay room but %s already hosts %d -- refused", host.name, host.address,
                        RELAY_ROOMS_PER_ADDRESS);
            wipeRoom(k);
            sendError(slot,
                      "the server already carries as many rooms as it can -- choose another "
                      "connection method",
                      "relay_full");
            return;
        }
        startRelayRoom(k, slot);
    }
    room.transport = transport;

    memcpy(room.hostLan, host.lan, sizeof room.hostLan);
    room.hostLanCount = host.lanCount;
    room.members[0] = slot;
    room.playerCount = 1;
    host.room = k;
    ++metrics.roomsCreated[room.transport];

    if (showPeerLine(slot))
        logLine("room %s '%s' created by '%s'%s -- joiners will dial %s:%u", room.code, room.name,
                host.name, room.hasPassword ? " (password)" : "", room.hostAddr, unsigned(room.port));

    json joined = {{"t", "joined"},       {"id", room.code},         {"name", room.name},
                   {"role", "host"},      {"addr", room.hostAddr},   {"port", room.port},
                   {"cap", ROOM_CAPACITY}, {"you", host.name},        {"players", json::array()},
                   {"pw", room.hasPassword}};
    if (room.transport != TRANSPORT_NONE) joined["tr"] = transportText(room.transport);
    if (host.relayToken[0] != '\0') joined["ptok"] = host.relayToken;
    sendMessage(slot, joined);

    broadcastRoomState(k, "create", host.name);
    requestProbe(slot, PROBE_DELAY_AFTER_CREATE);
}

// A failed attempt on a room's password; the sixth on one connection drops it. An
// attempt from an address that guessed too often is refused without comparing and
// reads to the peer as an ordinary wrong password; the console said once that the
// address is refused, and a guesser's every attempt would only add noise.
static void refusePassword(int slot, int k, const std::string& given, bool compared) {
    ClientSlot& joiner = slots[slot];
    const Room& room = rooms[k];
    ++joiner.wrongPasswords;
    ++metrics.joinsRefused[JOIN_PASSWORD];
    if (compared) {
        if (peerLineInBudget())
            logLine("room %s: '%s' gave a %s password (%d/%d)", room.code, joiner.name,
                    given.empty() ? "missing" : "wrong", int(joiner.wrongPasswords), MAX_WRONG_PASSWORDS + 1);
        noteAddressWrongPassword(slot);
        noteRoomWrongPassword(k);
    }
    sendError(slot, compared && given.empty() ? "that room needs a password" : "wrong password", "password");
    if (joiner.wrongPasswords > MAX_WRONG_PASSWORDS) {
        ++metrics.peersDropped[DROP_WRONG_PASSWORDS];
        sendError(slot, "too many wrong passwords -- dropping the connection");
        disconnectSlot(slot);
    }
}

void joinRoom(int slot, const json& message) {
    ClientSlot& joiner = slots[slot];
    if (joiner.room >= 0) {
        ++metrics.joinsRefused[JOIN_IN_ROOM];
        sendError(slot, "you are already in a room");
        return;
    }
    int k = findRoomByCode(stringMember(message, "room").c_str());
    if (k < 0) {
        ++metrics.joinsRefused[JOIN_NO_ROOM];
        sendError(slot, "no such room");
        return;
    }
    Room& room = rooms[k];
    // Full before locked before password: the password is only looked at for a room
    // the peer could actually enter.
    if (room.playerCount >= ROOM_CAPACITY) {
        ++metrics.joinsRefused[JOIN_FULL];
        sendError(slot, "that room is full");
        return;
    }
    if (room.locked) {
        ++metrics.joinsRefused[JOIN_LOCKED];
        sendError(slot, "that room is locked");
        return;
    }
    if (room.hasPassword) {
        std::string given = stringMember(message, "pw");
        // Not the joiner's own failure: it does not count towards dropping it.
        if (roomGuessingBlocked(k)) {
            noteRoomRefused(k);
            ++metrics.joinsRefused[JOIN_PASSWORD];
            sendError(slot, "too many wrong passwords for this room -- try again in a minute", "password");
            return;
        }
        if (addressGuessingBlocked(slot)) {
            refusePassword(slot, k, given, false);
            return;
        }
        // Both texts end at their first NUL, as the stored one was cut there.
        bool ok = given.size() <= size_t(MAX_PASSWORD) &&
                  constantTimeEqual(given.c_str(), strlen(given.c_str()), room.password, strlen(room.password));
        if (!ok) {
            refusePassword(slot, k, given, true);
            return;
        }
    }

    joiner.room = k;
    readPeerAddresses(message, slot);
    room.members[room.playerCount] = slot;
    ++room.playerCount;
    ++metrics.joins;
    if (showPeerLine(slot))
        logLine("room %s: '%s' joined (%d/%d)", room.code, joiner.name, int(room.playerCount), ROOM_CAPACITY);

    json joined = {{"t", "joined"},        {"id", room.code},  {"name", room.name},
                   {"role", "client"},     {"port", room.port}, {"cap", ROOM_CAPACITY},
                   {"you", joiner.name},   {"pw", room.hasPassword}};
    addHostAddressView(joined, k, slot);
    if (room.transport == TRANSPORT_RELAY) {
        newRelayToken(slot);
        if (joiner.relayToken[0] != '\0') joined["ptok"] = joiner.relayToken;
    }
    sendMessage(slot, joined);

    broadcastRoomState(k, "join", joiner.name);
}
