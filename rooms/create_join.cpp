// "create" and "join": checking the request, filling the room record, the "joined"
// reply, the guards on room passwords (per connection, and per address and per room
// through the limits), and the rooms one address may host.
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "connectivity/addresses.h"
#include "connectivity/net_peers.h"
#include "connectivity/probe.h"
#include "connectivity/relay.h"
#include "rooms/room_guards.h"
#include "rooms/room_metrics.h"
#include "rooms/room_peers.h"
#include "rooms/room_table.h"
#include "rooms/rooms.h"
#include "server/config.h"
#include "server/console.h"
#include "server/console_limits.h"
#include "server/envelope.h"
#include "server/slots.h"
#include "server/text.h"

// Reads the peer's LAN addresses and Steam id; done before the room is settled, and
// kept even when the room is refused afterwards.
static void readPeerAddresses(const json& message, int index) {
    netPeers[index].lanCount = readLanAddresses(message, index);
    readSteamId(message, index);
}

// A free room for the host, named and coded, or -1 (the peer told why): the host is in
// no room, the name is free, and its address hosts fewer than its share.
static int takeRoom(int index, const json& message) {
    const ClientSlot& host = slots[index];
    if (roomPeers[index].room >= 0) {
        sendError(index, IN_A_ROOM_TEXT);
        return -1;
    }
    std::string wanted = stringMember(message, "name");
    if (wanted.empty()) wanted = defaultRoomName(host.name);
    // Tested as it will be stored: two names that differ only past the cut would
    // otherwise both get rooms and show the lobby two identical names. Default
    // names are short enough never to be cut.
    char stored[sizeof rooms[0].name];
    copyToFixed(stored, sizeof stored, wanted);
    if (roomNameTaken(stored)) {
        sendError(index, "a room with that name already exists");
        return -1;
    }
    int roomIndex = addressMayHost(index, false) ? findFreeRoom() : -1;
    if (roomIndex < 0) {
        sendError(index, "too many rooms");
        return -1;
    }
    Room& room = rooms[roomIndex];
    wipeRoom(roomIndex);
    room.inUse = true;
    assignRoomCode(roomIndex);
    copyToFixed(room.name, sizeof room.name, stored);
    return roomIndex;
}

// The password, the address joiners dial and the host's own addresses. False (the room
// wiped, the peer told) for a password that is too long.
static bool readRoomSettings(int index, int roomIndex, const json& message) {
    const ClientSlot& host = slots[index];
    Room& room = rooms[roomIndex];
    std::string pw = stringMember(message, "pw");
    if (pw.size() > size_t(MAX_PASSWORD)) {
        wipeRoom(roomIndex);
        sendError(index, "that password is too long");
        return false;
    }
    if (!pw.empty()) {
        room.hasPassword = true;
        copyToFixed(room.password, sizeof room.password, pw);
    }
    std::string addr = stringMember(message, "addr");
    copyToFixed(room.hostAddr, sizeof room.hostAddr, addr.empty() ? std::string(host.address) : addr);
    room.port = netPeers[index].gamePort;
    readPeerAddresses(message, index);
    return true;
}

// The room's transport; a relay room within the server's and the address's shares.
// False (the room wiped, the peer told) when the relay is refused.
static bool chooseTransport(int index, int roomIndex, const json& message) {
    const ClientSlot& host = slots[index];
    Room& room = rooms[roomIndex];
    Transport transport = transportFromText(stringMember(message, "tr"));
    if (transport == TRANSPORT_RELAY) {
        // The new room's transport is still none, so it is not among those counted.
        // A negative allowance refuses every relay room, as 0 does.
        int used = countRelayRooms();
        bool ownShare = addressMayHost(index, true);
        if (!(used < config.relayRooms) || !ownShare) {
            if (!showPeerLine(index))
                ;
            else if (ownShare)
                logLine("'%s' wanted a relay room but %d/%d are in use -- refused", host.name, used,
                        int(config.relayRooms));
            else
                logLine("'%s' wanted a relay room but %s already hosts %d -- refused", host.name, host.address,
                        RELAY_ROOMS_PER_ADDRESS);
            wipeRoom(roomIndex);
            sendError(index,
                      "the server already carries as many rooms as it can -- choose another "
                      "connection method",
                      "relay_full");
            return false;
        }
        startRelayRoom(roomIndex, index);
    }
    room.transport = transport;
    return true;
}

// The host in its room, told so, the lobby told of the room, and its game port probed.
static void seatHost(int index, int roomIndex) {
    const ClientSlot& host = slots[index];
    const NetPeer& hostNet = netPeers[index];
    Room& room = rooms[roomIndex];
    memcpy(room.hostLan, hostNet.lan, sizeof room.hostLan);
    room.hostLanCount = hostNet.lanCount;
    room.members[0] = index;
    room.playerCount = 1;
    roomPeers[index].room = roomIndex;
    ++roomMetrics.roomsCreated[room.transport];

    if (showPeerLine(index))
        logLine("room %s '%s' created by '%s'%s -- joiners will dial %s:%u", room.code, room.name,
                host.name, room.hasPassword ? " (password)" : "", room.hostAddr, unsigned(room.port));

    json joined = {{"t", "joined"},       {"id", room.code},         {"name", room.name},
                   {"role", "host"},      {"addr", room.hostAddr},   {"port", room.port},
                   {"cap", ROOM_CAPACITY}, {"you", host.name},        {"players", json::array()},
                   {"pw", room.hasPassword}};
    if (room.transport != TRANSPORT_NONE) joined["tr"] = transportText(room.transport);
    if (hostNet.relayToken[0] != '\0') joined["ptok"] = hostNet.relayToken;
    sendMessage(index, joined);

    broadcastRoomState(roomIndex, "create", host.name);
    requestProbe(index, PROBE_DELAY_AFTER_CREATE);
}

void createRoom(int index, const json& message) {
    const int roomIndex = takeRoom(index, message);
    if (roomIndex < 0) return;
    if (!readRoomSettings(index, roomIndex, message)) return;
    if (!chooseTransport(index, roomIndex, message)) return;
    seatHost(index, roomIndex);
}

// A failed attempt on a room's password; the sixth on one connection drops it. An
// attempt from an address that guessed too often is refused without comparing and
// reads to the peer as an ordinary wrong password; the console said once that the
// address is refused, and a guesser's every attempt would only add noise.
static void refusePassword(int index, int roomIndex, const std::string& given, bool compared) {
    const ClientSlot& joiner = slots[index];
    RoomPeer& peer = roomPeers[index];
    const Room& room = rooms[roomIndex];
    ++peer.wrongPasswords;
    ++roomMetrics.joinsRefused[JOIN_PASSWORD];
    if (compared) {
        if (peerLineInBudget())
            logLine("room %s: '%s' gave a %s password (%d/%d)", room.code, joiner.name,
                    given.empty() ? "missing" : "wrong", int(peer.wrongPasswords), MAX_WRONG_PASSWORDS + 1);
        noteAddressWrongPassword(index);
        noteRoomWrongPassword(roomIndex, index);
    }
    sendError(index, compared && given.empty() ? "that room needs a password" : "wrong password", "password");
    if (peer.wrongPasswords > MAX_WRONG_PASSWORDS) {
        ++roomMetrics.wrongPasswordDrops;
        sendError(index, "too many wrong passwords -- dropping the connection");
        disconnectSlot(index);
    }
}

void joinRoom(int index, const json& message) {
    const ClientSlot& joiner = slots[index];
    if (roomPeers[index].room >= 0) {
        ++roomMetrics.joinsRefused[JOIN_IN_ROOM];
        sendError(index, IN_A_ROOM_TEXT);
        return;
    }
    int roomIndex = findRoomByCode(stringMember(message, "room").c_str());
    if (roomIndex < 0) {
        ++roomMetrics.joinsRefused[JOIN_NO_ROOM];
        sendError(index, "no such room");
        return;
    }
    Room& room = rooms[roomIndex];
    // Full before locked before password: the password is only looked at for a room
    // the peer could actually enter.
    if (room.playerCount >= ROOM_CAPACITY) {
        ++roomMetrics.joinsRefused[JOIN_FULL];
        sendError(index, "that room is full");
        return;
    }
    if (room.locked) {
        ++roomMetrics.joinsRefused[JOIN_LOCKED];
        sendError(index, "that room is locked");
        return;
    }
    if (room.hasPassword) {
        std::string given = stringMember(message, "pw");
        // This address guessed wrong here too often: refused without comparing, and not
        // counted towards dropping the connection, so a player who waits may try again.
        if (uint64_t waitMs = roomGuessingWaitMs(roomIndex, index)) {
            ++roomMetrics.joinsRefused[JOIN_PASSWORD];
            char text[96];
            sendError(index, roomGuardRefusal(waitMs, text, int(sizeof text)), "password");
            return;
        }
        if (addressGuessingBlocked(index)) {
            refusePassword(index, roomIndex, given, false);
            return;
        }
        // Both texts end at their first NUL, as the stored one was cut there.
        bool ok = given.size() <= size_t(MAX_PASSWORD) &&
                  constantTimeEqual(given.c_str(), strlen(given.c_str()), room.password, strlen(room.password));
        if (!ok) {
            refusePassword(index, roomIndex, given, true);
            return;
        }
        noteRoomRightPassword(roomIndex, index);
    }

    roomPeers[index].room = roomIndex;
    readPeerAddresses(message, index);
    room.members[room.playerCount] = index;
    ++room.playerCount;
    ++roomMetrics.joins;
    if (showPeerLine(index))
        logLine("room %s: '%s' joined (%d/%d)", room.code, joiner.name, int(room.playerCount), ROOM_CAPACITY);

    json joined = {{"t", "joined"},        {"id", room.code},  {"name", room.name},
                   {"role", "client"},     {"port", room.port}, {"cap", ROOM_CAPACITY},
                   {"you", joiner.name},   {"pw", room.hasPassword}};
    addHostAddressView(joined, roomIndex, index);
    if (room.transport == TRANSPORT_RELAY) {
        newRelayToken(index);
        const char* token = netPeers[index].relayToken;
        if (token[0] != '\0') joined["ptok"] = token;
    }
    sendMessage(index, joined);

    broadcastRoomState(roomIndex, "join", joiner.name);
}
