#include "rooms/room_list.h"

#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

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

namespace {

// Everything a room's entry and the relay figures are made of, as fixed bytes: two
// views compare equal exactly when the list they give is the same.
struct ListedRoom {
    bool inUse;                      // listed at all
    bool locked;                     // the entry's "locked", and its group
    bool hasPassword;                // the entry's "pw", and its group
    bool relay;                      // counted in the relay figures
    int32_t playerCount;             // the entry's "players"
    char code[sizeof Room::code];    // the entry's "id"
    char name[sizeof Room::name];    // the entry's "name"
    char host[sizeof ClientSlot::name];  // the entry's "host"
};

struct ListView {
    ListedRoom rooms[MAX_ROOMS];
    int32_t relayMax;  // --relay-rooms
};

struct KeptList {
    ListView view;             // what the bytes below show
    bool valid = false;        // false until first written
    uint64_t version = 0;      // counts the writes
    std::string list;          // the array
    std::string relay;         // the relay object
    std::string listLine;      // reply to "list"
    std::string leaveLine;     // reply to "leave"
};

KeptList kept;

// Copies a NUL-terminated field whole up to its NUL and zeroes the rest, so that bytes
// left behind a shorter text never tell two equal views apart.
template <size_t N>
void copyField(char (&to)[N], const char (&from)[N]) {
    size_t length = strnlen(from, N);
    memcpy(to, from, length);
    memset(to + length, 0, N - length);
}

void readView(ListView& view) {
    memset(&view, 0, sizeof view);
    for (int i = 0; i < MAX_ROOMS; ++i) {
        const Room& room = rooms[i];
        ListedRoom& listed = view.rooms[i];
        if (!room.inUse) continue;
        listed.inUse = true;
        listed.locked = room.locked;
        listed.hasPassword = room.hasPassword;
        listed.relay = room.transport == TRANSPORT_RELAY;
        listed.playerCount = room.playerCount;
        copyField(listed.code, room.code);
        copyField(listed.name, room.name);
        int host = roomHost(room);
        if (host >= 0 && host < MAX_SLOTS) copyField(listed.host, slots[host].name);
    }
    view.relayMax = config.relayRooms;
}

// Serialises again when the table shows something else than the kept bytes do. The
// view costs a 6 KB copy and compare per request; a serialisation costs a document
// of 64 entries and its 34 KB of text.
const KeptList& keptList() {
    static ListView now;
    readView(now);
    if (kept.valid && memcmp(&now, &kept.view, sizeof now) == 0) return kept;
    kept.view = now;
    kept.valid = true;
    ++kept.version;
    json relay;
    addRelayStats(relay);
    kept.list = serialize(buildRoomList());
    kept.relay = serialize(relay["relay"]);
    // The keys in ascending order, as the library writes them: "relay", "rooms", "t".
    kept.listLine = "{\"relay\":" + kept.relay + ",\"rooms\":" + kept.list + ",\"t\":\"rooms\"}\n";
    kept.leaveLine = "{\"rooms\":" + kept.list + ",\"t\":\"rooms\"}\n";
    return kept;
}

}  // namespace

std::string_view roomListText() { return keptList().list; }
std::string_view relayStatsText() { return keptList().relay; }
std::string_view roomListLine() { return keptList().listLine; }
std::string_view roomsAfterLeaveLine() { return keptList().leaveLine; }
uint64_t roomListVersion() { return keptList().version; }

void sendRoomList(int index) { sendLine(index, roomListLine()); }
