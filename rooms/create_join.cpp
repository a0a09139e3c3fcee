// "create" and "join": checking the request, filling the room record, the "joined"
// reply, and the guard on room passwords.
#include <cstring>
#include <string>

#include "connectivity/addresses.h"
#include "connectivity/probe.h"
#include "connectivity/relay.h"
#include "rooms/room_table.h"
#include "rooms/rooms.h"
#include "server/config.h"
#include "server/console.h"
#include "server/metrics.h"
#include "server/slots.h"

// The host's first probe waits a little so that its game has time to open the port.
constexpr uint64_t FIRST_PROBE_DELAY_MS = 1500;

bool passwordsMatch(const char* given, const char* stored) {
    size_t a = strlen(given), b = strlen(stored);
    size_t shorter = a < b ? a : b;
    size_t difference = a ^ b;
    for (size_t i = 0; i < shorter; ++i)
        difference |= size_t(static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(stored[i]));
    return difference == 0;
}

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
    // Tested in full: two long names that differ only past the cut both get rooms.
    if (roomNameTaken(wanted.c_str())) {
        sendError(slot, "a room with that name already exists");
        return;
    }
    int k = findFreeRoom();
    if (k < 0) {
        sendError(slot, "too many rooms");
        return;
    }
    Room& room = rooms[k];
    wipeRoom(k);
    room.inUse = true;
    assignRoomCode(k);
    copyToFixed(room.name, sizeof room.name, wanted);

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

    std::string tr = stringMember(message, "tr");
    if (tr == "direct" || tr == "steam") {
        copyToFixed(room.transport, sizeof room.transport, tr);
    } else if (tr == "relay") {
        // The new room's transport is still empty, so it is not among those counted.
        // A negative allowance refuses every relay room, as 0 does.
        int used = countRelayRooms();
        if (!(used < config.relayRooms)) {
            logLine("'%s' wanted a relay room but %d/%d are in use -- refused", host.name, used,
                    int(config.relayRooms));
            wipeRoom(k);
            sendError(slot,
                      "the server already carries as many rooms as it can -- choose another "
                      "connection method",
                      "relay_full");
            return;
        }
        copyToFixed(room.transport, sizeof room.transport, "relay");
        startRelayRoom(k, slot);
    }

    memcpy(room.hostLan, host.lan, sizeof room.hostLan);
    room.hostLanCount = host.lanCount;
    room.members[0] = slot;
    room.playerCount = 1;
    host.room = k;
    countRoomCreated(room.transport);

    logLine("room %s '%s' created by '%s'%s -- joiners will dial %s:%u", room.code, room.name,
            host.name, room.hasPassword ? " (password)" : "", room.hostAddr, unsigned(room.port));

    json joined = {{"t", "joined"},       {"id", room.code},         {"name", room.name},
                   {"role", "host"},      {"addr", room.hostAddr},   {"port", room.port},
                   {"cap", ROOM_CAPACITY}, {"you", host.name},        {"players", json::array()},
                   {"pw", room.hasPassword}};
    if (room.transport[0] != '\0') joined["tr"] = room.transport;
    if (host.relayToken[0] != '\0') joined["ptok"] = host.relayToken;
    sendMessage(slot, joined);

    broadcastRoomState(k, "create", host.name);
    requestProbe(slot, FIRST_PROBE_DELAY_MS);
}

// A failed attempt on a room's password; the sixth on one connection drops it.
static void refusePassword(int slot, const Room& room, const std::string& given) {
    ClientSlot& joiner = slots[slot];
    ++joiner.wrongPasswords;
    ++metrics.joinsRefused[JOIN_PASSWORD];
    logLine("room %s: '%s' gave a %s password (%d/%d)", room.code, joiner.name,
            given.empty() ? "missing" : "wrong", int(joiner.wrongPasswords),
            MAX_WRONG_PASSWORDS + 1);
    sendError(slot, given.empty() ? "that room needs a password" : "wrong password", "password");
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
        bool ok = given.size() <= size_t(MAX_PASSWORD) && passwordsMatch(given.c_str(), room.password);
        if (!ok) {
            refusePassword(slot, room, given);
            return;
        }
    }

    joiner.room = k;
    readPeerAddresses(message, slot);
    room.members[room.playerCount] = slot;
    ++room.playerCount;
    ++metrics.joins;
    logLine("room %s: '%s' joined (%d/%d)", room.code, joiner.name, int(room.playerCount),
            ROOM_CAPACITY);

    json joined = {{"t", "joined"},        {"id", room.code},  {"name", room.name},
                   {"role", "client"},     {"port", room.port}, {"cap", ROOM_CAPACITY},
                   {"you", joiner.name},   {"pw", room.hasPassword}};
    addHostAddressView(joined, k, slot);
    if (strcmp(room.transport, "relay") == 0) {
        newRelayToken(slot);
        if (joiner.relayToken[0] != '\0') joined["ptok"] = joiner.relayToken;
    }
    sendMessage(slot, joined);

    broadcastRoomState(k, "join", joiner.name);
}
