/*
 * Picks the handler for a decoded message by its "t" member and answers the greeting here. hello
 * and pipe are tested ahead of the greeting check; other types need saidHello and then go to the
 * matching row of a table. handleHello fills the slot, sets saidHello and ends by sending the
 * welcome.
 */
#include "server/dispatch.h"

#include <cstring>

#include "connectivity/probe.h"
#include "connectivity/relay.h"
#include "connectivity/steam_dialback.h"
#include "rooms/room_list.h"
#include "rooms/rooms.h"
#include "server/config.h"
#include "server/console.h"
#include "server/envelope.h"
#include "server/slots.h"
#include "uploads/log_store.h"
#include "uploads/upload.h"

namespace {

using Handler = void (*)(int, const json&);

struct Route {
    const char* type;
    Handler handler;
};

// These wrappers drop the arguments their targets don't take, so that they fit Handler.
void handlePing(int index, const json&) { sendMessage(index, json{{"t", "pong"}}); }
void handleList(int index, const json&) { sendRoomList(index); }
void handleReachMessage(int index, const json&) { handleReach(index); }
void handleHello(int index, const json& message);
void sendWelcome(int index);

// Tested in this order once the peer has said hello.
const Route ROUTES[] = {
    {"ping", handlePing},         {"list", handleList},        {"logbegin", beginUpload},
    {"logchunk", acceptChunk},    {"logend", finishUpload},    {"create", createRoom},
    {"join", joinRoom},           {"relay", forwardSteamDialBack}, {"reach", handleReachMessage},
    {"lock", lockRoom},           {"away", setAway},           {"leave", handleLeave},
};

}  // namespace

// A missing or non-string "t" reads as empty and matches no route, so it gets one of the two
// errors below.
void dispatchMessage(int index, const json& message) {
    ClientSlot& slot = slots[index];
    std::string type = stringMember(message, "t");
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
    // Refused before any write, so the first hello's name and port stand.
    if (slot.saidHello) {
        sendError(index, "hello was already sent");
        return;
    }
    std::string name = stringMember(message, "name");
    if (name.empty()) name = "player";
    copyToFixed(slot.name, sizeof slot.name, name);
    if (auto port = integerMember(message, "port")) {
        // Only the low 32 bits count: 4294967297 becomes 1 and is accepted, while 0 or 70000
        // leaves gamePort as it was.
        int32_t value = int32_t(uint32_t(uint64_t(*port)));
        if (value >= 1 && value <= 65535) slot.gamePort = uint16_t(value);
    }
    slot.saidHello = true;
    logLine("peer '%s' (%s) said hello, would listen on %u", slot.name, slot.address,
            unsigned(slot.gamePort));
    sendWelcome(index);
}

void sendWelcome(int index) {
    ClientSlot& slot = slots[index];
    // "you" is read back from the slot, so the peer learns the name as stored, the "player"
    // fallback included.
    json welcome = {{"t", "welcome"},
                    {"proto", PROTOCOL_VERSION},
                    {"you", slot.name},
                    {"pw", true},
                    {"logs", logsEnabled()},
                    {"rooms", buildRoomList()}};
    // Must come before sendMessage, which serialises the document at once.
    addRelayStats(welcome);
    sendMessage(index, welcome);
}

}  // namespace
