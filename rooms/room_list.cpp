#include "rooms/room_list.h"

#include "rooms/room_table.h"
#include "server/config.h"
#include "server/envelope.h"
#include "server/slots.h"

static json roomEntry(const Room& room) {
    int hostIndex = roomHost(room);
    const char* host = hostIndex >= 0 ? slots[hostIndex].name : "";
    return json{{"id", room.code},       {"name", room.name},         {"players", room.playerCount},
                {"cap", ROOM_CAPACITY},  {"host", host},              {"pw", room.hasPassword},
                {"locked", room.locked}};
}

json buildRoomList() {
    json list = json::array();
    // Open rooms first, then those that need a password, then locked ones.
    for (int pass = 0; pass < 3; ++pass) {
        for (int i = 0; i < MAX_ROOMS; ++i) {
            const Room& room = rooms[i];
            if (!room.inUse) continue;
            int group = room.locked ? 2 : room.hasPassword ? 1 : 0;
            if (group == pass) list.push_back(roomEntry(room));
        }
    }
    return list;
}

void addRelayStats(json& message) {
    message["relay"] = json{{"max", config.relayRooms}, {"used", countRelayRooms()}};
}

void sendRoomList(int slot) {
    json reply = {{"t", "rooms"}, {"rooms", buildRoomList()}};
    addRelayStats(reply);
    sendMessage(slot, reply);
}
