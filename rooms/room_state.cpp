// The "room" message: the whole state of a room, built for each member in turn.
#include <nlohmann/json.hpp>

#include "connectivity/addresses.h"
#include "rooms/room_peers.h"
#include "rooms/room_table.h"
#include "rooms/rooms.h"
#include "server/envelope.h"
#include "server/slots.h"

void broadcastRoomState(int room, const char* event, const char* who) {
    const Room& r = rooms[room];
    json players = json::array();
    for (int i = 0; i < r.playerCount; ++i) {
        const ClientSlot& member = slots[r.members[i]];
        players.push_back(json{
            {"name", member.name}, {"role", i == 0 ? "host" : "client"}, {"away", roomPeers[r.members[i]].away}});
    }
    // Members are only told; a failed send marks its slot and the loop drops it later,
    // so the member list cannot change under this walk.
    for (int i = 0; i < r.playerCount; ++i) {
        int member = r.members[i];
        json message = {{"t", "room"},        {"id", r.code},          {"name", r.name},
                        {"port", r.port},      {"cap", ROOM_CAPACITY}, {"locked", r.locked},
                        {"pw", r.hasPassword}, {"players", players}};
        addHostAddressView(message, room, member);
        if (event) message["event"] = event;
        if (who) message["who"] = who;
        sendLatest(member, message, LATEST_ROOM_STATE);
    }
}
