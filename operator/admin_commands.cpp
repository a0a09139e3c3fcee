// The admin commands: a request line to its reply. Players, rooms, kick and close
// here; ban, unban and bans in operator/admin_bans.cpp; drain and info from
// operator/lifecycle.cpp.
#include "operator/admin.h"

#include <string>

#include <nlohmann/json.hpp>

#include "operator/admin_commands.h"
#include "operator/bans.h"
#include "rooms/room_list.h"
#include "rooms/room_peers.h"
#include "rooms/room_table.h"
#include "rooms/rooms.h"
#include "server/config.h"
#include "server/console.h"
#include "server/slots.h"
#include "operator/lifecycle.h"
#include "operator/upgrade_ask.h"

// Turns one line from an admin connection into one JSON reply. adminReply parses the line, finds
// the handler for its "t" in a fixed table, and returns what the handler returns; sending it is
// the caller's work. The listing handlers read the slot, peer and room tables directly, while kick
// and close first copy what they report and then remove the connection or room. Failures come back
// as error replies built here, which the ban commands use too.
json errorReply(const std::string& msg) { return json{{"t", "error"}, {"msg", msg}}; }

std::string dashReason(const std::string& reason) { return reason.empty() ? "" : " -- " + reason; }

// ---- commands ----------------------------------------------------------------------

namespace {

// Leaves out free slots, connections that have not said hello and relay pipe ends. Both the player
// list and a kick by name go through this test.
bool greetedPlayer(const ClientSlot& slot) { return slot.inUse && slot.saidHello && slot.kind == KIND_SIGNALING; }

// slots and roomPeers are indexed by the same number, and that number is the "slot" a kick
// accepts.
json memberEntry(int index) {
    const ClientSlot& slot = slots[index];
    return json{{"slot", index}, {"name", slot.name}, {"address", slot.address}, {"away", roomPeers[index].away}};
}

json listPlayers(const json&) {
    json players = json::array();
    for (int i = 0; i < MAX_SLOTS; ++i) {
        const ClientSlot& slot = slots[i];
        if (!greetedPlayer(slot)) continue;
        json entry = memberEntry(i);
        const int room = roomPeers[i].room;
        // A negative room index means the player is in no room, shown as an empty code.
        entry["room"] = room >= 0 ? rooms[room].code : "";
        entry["since"] = slot.connectedAt;
        players.push_back(entry);
    }
    return json{{"t", "players"}, {"players", players}};
}

json listRooms(const json&) {
    json list = buildRoomList();
    for (json& entry : list) {
        // The public list carries only the code, so it is looked up again to reach the room's
        // members. If none is found the entry keeps an empty member list and gets no "transport".
        int r = findRoomByCode(entry["id"].get<std::string>().c_str());
        json members = json::array();
        if (r >= 0) {
            for (int i = 0; i < rooms[r].playerCount; ++i) members.push_back(memberEntry(rooms[r].members[i]));
            entry["transport"] = transportText(rooms[r].transport);
        }
        entry["members"] = members;
    }
    json reply = {{"t", "rooms"}, {"rooms", list}};
    addRelayStats(reply);
    return reply;
}

// The peer is told why before the ordinary disconnect; a relay pipe end carries raw
// game bytes, so it is only closed.
void removeSlot(int index, const char* why) {
    if (slots[index].kind == KIND_SIGNALING) sendError(index, why);
    disconnectSlot(index);
}

// A "slot" wins over a "name" when both are given. By slot any connection in use can be removed,
// even one that has not said hello or a pipe end; by name only a greeted player can.
json kick(const json& message) {
    std::string reason = cleanReason(stringMember(message, "reason"));
    int target = -1;
    std::string name = stringMember(message, "name");
    if (auto slot = integerMember(message, "slot")) {
        // The range is checked before the number is used as an index or narrowed to int.
        if (*slot < 0 || *slot >= MAX_SLOTS || !slots[*slot].inUse)
            return errorReply("no connection in slot " + std::to_string(*slot));
        target = int(*slot);
    } else if (!name.empty()) {
        int found = 0;
        // The scan goes on after a match so that duplicates are counted: with a Ben in slots 1 and
        // 6, found is 2 and nobody is kicked.
        for (int i = 0; i < MAX_SLOTS; ++i) {
            if (greetedPlayer(slots[i]) && name == slots[i].name) {
                target = i;
                ++found;
            }
        }
        if (found == 0) return errorReply("no player is called '" + name + "'");
        if (found > 1)
            return errorReply(std::to_string(found) + " players are called '" + name + "' -- kick one by its slot");
    } else {
        return errorReply("kick needs a \"slot\" or a \"name\"");
    }
    const ClientSlot& slot = slots[target];
    // slot refers to the live table entry, so the reply and the log line take its name and address
    // before removeSlot gives the entry up.
    json reply = {{"t", "kick"}, {"slot", target}, {"name", slot.name}, {"address", slot.address}};
    logLine("admin: kicked '%s' (%s)%s", slot.name[0] ? slot.name : "?", slot.address, dashReason(reason).c_str());
    removeSlot(target, KICKED_TEXT);
    return reply;
}

json closeRoomCommand(const json& message) {
    std::string code = stringMember(message, "code");
    int r = code.empty() ? -1 : findRoomByCode(code.c_str());
    if (r < 0) return errorReply(code.empty() ? "close needs a room \"code\"" : "no room has the code '" + code + "'");
    std::string reason = cleanReason(stringMember(message, "reason"));
    const Room& room = rooms[r];
    // As with kick, the code, name and player count are read while the room still exists;
    // closeRoom must stay last.
    json reply = {{"t", "close"}, {"code", room.code}, {"name", room.name}, {"players", room.playerCount}};
    logLine("admin: closed room %s '%s' (%d player(s))%s", room.code, room.name, int(room.playerCount),
            dashReason(reason).c_str());
    closeRoom(r, CLOSED_TEXT);
    return reply;
}

// Fits infoCommand, which takes the number of bans, to the signature the route table needs.
json info(const json&) { return infoCommand(serverBans(wallNow()).count); }

using Command = json (*)(const json&);
struct AdminRoute {
    const char* type;
    Command command;
};
// A new command needs its row here and its name in the unknown-command text at the end of
// adminReply, which is written by hand.
const AdminRoute ADMIN_ROUTES[] = {
    {"players", listPlayers}, {"rooms", listRooms}, {"kick", kick},       {"close", closeRoomCommand},
    {"ban", banCommand},      {"unban", unbanCommand}, {"bans", listBansCommand},
    {"drain", drainCommand},  {"info", info},    {"upgrade", upgradeCommand},
};

}  // namespace

json adminReply(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // The null value is what tells adminLine to queue nothing for a blank line.
    if (line.empty()) return nullptr;
    // With exceptions turned off, malformed JSON yields a discarded value, which the next line
    // turns into an error reply instead of a throw through the event loop.
    json message = json::parse(line.begin(), line.end(), nullptr, false, false);
    if (message.is_discarded() || !message.is_object()) return errorReply(NOT_AN_OBJECT_TEXT);
    std::string type = stringMember(message, "t");
    for (const AdminRoute& route : ADMIN_ROUTES)
        if (type == route.type) return route.command(message);
    return errorReply("unknown admin command -- players, rooms, kick, close, ban, unban, bans, drain, info or upgrade");
}
