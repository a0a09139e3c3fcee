#include "wiring/dispatch.h"

#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "connectivity/probe.h"
#include "connectivity/relay.h"
#include "connectivity/steam_dialback.h"
#include "operator/lifecycle.h"
#include "rooms/room_list.h"
#include "rooms/rooms.h"
#include "server/accept.h"
#include "server/config.h"
#include "server/console.h"
#include "server/console_limits.h"
#include "server/envelope.h"
#include "server/slots.h"
#include "server/text.h"
#include "uploads/log_store.h"
#include "uploads/upload.h"
#include "wiring/counting.h"

namespace {

using Handler = void (*)(int, const json&);

struct Route {
    const char* type;
    Handler handler;
    bool readsMessage;  // false: the handler looks at nothing but the type
};

const char PONG[] = "{\"t\":\"pong\"}\n";

void handlePing(int index, const json&) { sendLine(index, PONG); }
void handleList(int index, const json&) { sendRoomList(index); }
void handleReachMessage(int index, const json&) { handleReach(index); }
// What a monitor cannot read from the welcome, whose "logs" only says a folder is set.
void handleHealth(int index, const json&) {
    sendLine(index, storeWritable() ? "{\"store\":\"writable\",\"t\":\"health\"}\n"
                                    : "{\"store\":\"unwritable\",\"t\":\"health\"}\n");
}
void handleHello(int index, const json& message);
// While the server drains no room begins, so that the drain comes to its end.
void handleCreate(int index, const json& message) {
    if (!refuseWhileDraining(index, false)) createRoom(index, message);
}
// Nor an upload: one begun now could outlast the drain.
void handleBegin(int index, const json& message) {
    if (!refuseWhileDraining(index, false)) beginUpload(index, message);
}
void sendWelcome(int index);

// Tested in this order once the peer has said hello.
const Route ROUTES[] = {
    {"ping", handlePing, false},          {"list", handleList, false},
    {"logbegin", handleBegin, true},      {"logchunk", acceptChunk, true},
    {"logend", finishUpload, false},      {"create", handleCreate, true},
    {"join", joinRoom, true},             {"relay", forwardSteamDialBack, true},
    {"reach", handleReachMessage, false}, {"lock", lockRoom, true},
    {"away", setAway, true},              {"leave", handleLeave, false},
    {"health", handleHealth, false},
};

// The longest type in the catalogue; a longer one matches nothing.
constexpr size_t TYPE_CAPACITY = 16;

// Levels of nesting a handler may read; anything deeper is pruned before decoding.
constexpr uint32_t LEVELS_READ = 3;

// Builds the document of a line that scanLine has passed, for the handlers that
// read members beyond the type.
void dispatchDocument(int index, std::string_view text, const LineScan& scan, Handler handler) {
    if (scan.depth > LEVELS_READ) {
        static char pruned[2 * MAX_LINE + 8];
        text = std::string_view(pruned, pruneDeepValues(text, LEVELS_READ, pruned));
    }
    json message = json::parse(text.begin(), text.end(), nullptr, false, false);
    if (message.is_discarded() || !message.is_object()) {
        sendError(index, NOT_AN_OBJECT_TEXT);  // the two readers disagree: never seen
        return;
    }
    handler(index, message);
}

}  // namespace

size_t dispatchLine(int index, std::string_view text, const LineScan& scan) {
    ClientSlot& slot = slots[index];
    char buffer[TYPE_CAPACITY];
    size_t length = memberValue(scan.type, buffer, sizeof buffer);
    // A type longer than every type in the catalogue matches none, as the empty one.
    std::string_view type(buffer, length <= sizeof buffer ? length : 0);
    countMessage(type);
    // Anything but a hello shows what the connection is: its arrival is printed first.
    if (type != "hello") releaseConnectionLine(index);
    if (type == "hello") {
        if (slot.saidHello) {
            sendError(index, "hello was already sent");
            return 0;
        }
        dispatchDocument(index, text, scan, handleHello);
        return slot.saidHello ? roomListText().size() : 0;
    }
    if (type == "pipe") {
        dispatchDocument(index, text, scan, handlePipe);  // refuses a greeted connection or a pipe end itself
        return 0;
    }
    if (!slot.saidHello) {
        sendError(index, "send hello first");
        return 0;
    }
    if (type == "logchunk") {
        const bool uploading = slot.upload != nullptr;
        acceptChunkLine(index, scan.data, monotonicMs());
        return uploading && slot.inUse && slot.upload != nullptr ? CHUNK_TAKEN : 0;
    }
    // The replies that carry the room list weigh what they write.
    const bool carriesList = type == "list" || (type == "leave" && slot.room >= 0);
    for (const Route& route : ROUTES) {
        if (type != route.type) continue;
        if (route.readsMessage) {
            dispatchDocument(index, text, scan, route.handler);
        } else {
            static const json NOTHING;
            route.handler(index, NOTHING);
        }
        return carriesList ? roomListText().size() : 0;
    }
    sendError(index, "unknown message type");
    return 0;
}

void dispatchMessage(int index, const json& message) {
    ClientSlot& slot = slots[index];
    std::string type = stringMember(message, "t");
    countMessage(type);
    if (type != "hello") releaseConnectionLine(index);
    if (type == "hello") {
        handleHello(index, message);
        return;
    }
    if (type == "pipe") {
        handlePipe(index, message);  // refuses a greeted connection or a pipe end itself
        return;
    }
    if (!slot.saidHello) {
        sendError(index, "send hello first");
        return;
    }
    for (const Route& route : ROUTES) {
        if (type == route.type) {
            route.handler(index, message);
            return;
        }
    }
    sendError(index, "unknown message type");
}

namespace {

void handleHello(int index, const json& message) {
    ClientSlot& slot = slots[index];
    if (slot.saidHello) {
        sendError(index, "hello was already sent");
        return;
    }
    std::string name = stringMember(message, "name");
    // A monitor on this machine asking how the server is: the answer is the whole
    // of it, so its connection prints nothing, while draining too.
    if (slot.connectionLineHeld && name == HEALTH_CHECK_NAME) {
        slot.connectionLineHeld = false;
        slot.healthCheck = true;
    }
    releaseConnectionLine(index);
    if (refuseWhileDraining(index, true)) return;
    if (name.empty()) name = "player";
    copyToFixed(slot.name, sizeof slot.name, name);
    if (auto port = integerMember(message, "port")) {
        int32_t value = int32_t(uint32_t(uint64_t(*port)));
        if (value >= 1 && value <= 65535) slot.gamePort = uint16_t(value);
    }
    slot.saidHello = true;
    if (showPeerLine(index))
        logLine("peer '%s' (%s) said hello, would listen on %u", slot.name, slot.address, unsigned(slot.gamePort));
    sendWelcome(index);
}

void sendWelcome(int index) {
    // Only "you" differs between askers: the rest is the kept list and figures that
    // change at most with the configuration. The keys in ascending order, as the
    // library writes them.
    static std::string line;
    line.clear();
    line += logsEnabled() ? "{\"logs\":true" : "{\"logs\":false";
    line += ",\"proto\":";
    line += std::to_string(PROTOCOL_VERSION);
    line += ",\"pw\":true,\"relay\":";
    line += relayStatsText();
    line += ",\"rooms\":";
    line += roomListText();
    line += ",\"t\":\"welcome\",\"you\":";
    line += serialize(json(slots[index].name));
    line += "}\n";
    sendLine(index, line);
}

}  // namespace
