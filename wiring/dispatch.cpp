// Routes each line by its type (dispatchLine, one of the core's hooks): one table,
// which the in-process tests reach through the same line path as a socket's bytes.
#include "server/hooks.h"

#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "connectivity/net_peers.h"
#include "connectivity/probe.h"
#include "connectivity/relay.h"
#include "connectivity/steam_dialback.h"
#include "operator/lifecycle.h"
#include "rooms/room_list.h"
#include "rooms/room_peers.h"
#include "rooms/rooms.h"
#include "server/accept.h"
#include "server/config.h"
#include "server/console.h"
#include "server/envelope.h"
#include "server/slots.h"
#include "uploads/finish.h"
#include "uploads/log_store.h"
#include "uploads/upload.h"
#include "uploads/upload_peers.h"
#include "wiring/counting.h"
#include "wiring/greeting.h"

namespace {

using Handler = void (*)(int, const json&);
// Answers and returns true when the line is not served now; looked at before the
// line is decoded.
using Gate = bool (*)(int);

// What the reply holds of the room list, which the line's weight includes.
enum ListInReply : uint8_t {
    LIST_NONE,
    LIST_ALWAYS,         // the list itself
    LIST_WHEN_IN_ROOM,   // a member's leave is answered with the list; anyone else's with nothing
    LIST_WHEN_WELCOMED,  // the welcome holds it; a refused hello sends none
};

struct Route {
    const char* type;
    Handler handler;
    bool readsMessage;  // false: the handler looks at nothing but the type
    bool beforeHello;   // served on a connection that has not said hello
    ListInReply list;
    Gate gate;          // nullptr: always served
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
// While the server drains no room begins, nor an upload: either could outlast the
// drain, which must come to its end.
bool refuseWhileDrainingOpen(int index) { return refuseWhileDraining(index, false); }

// The catalogue, tested in this order. Columns: type, handler, reads the document,
// served before hello, room list in the reply, gate. "logchunk" is not here: an
// upload's chunks are taken before the table is looked at, from the line's own bytes.
// "relay" is the Steam dial-back's request, not the relay carrier
// (connectivity/relay.cpp), whose ends speak "pipe"; handlePipe refuses a greeted
// peer or a pipe end itself.
const Route ROUTES[] = {
    {"ping",     handlePing,           false, false,       LIST_NONE,          nullptr},
    {"list",     handleList,           false, false,       LIST_ALWAYS,        nullptr},
    {"hello",    handleHello,          true,  true,        LIST_WHEN_WELCOMED, refuseSecondHello},
    {"logbegin", beginUpload,          true,  false,       LIST_NONE,          refuseWhileDrainingOpen},
    {"logend",   finishUpload,         false, false,       LIST_NONE,          nullptr},
    {"create",   createRoom,           true,  false,       LIST_NONE,          refuseWhileDrainingOpen},
    {"join",     joinRoom,             true,  false,       LIST_NONE,          nullptr},
    {"relay",    forwardSteamDialBack, true,  false,       LIST_NONE,          nullptr},
    {"reach",    handleReachMessage,   false, false,       LIST_NONE,          nullptr},
    {"lock",     lockRoom,             true,  false,       LIST_NONE,          nullptr},
    {"away",     setAway,              true,  false,       LIST_NONE,          nullptr},
    {"leave",    handleLeave,          false, false,       LIST_WHEN_IN_ROOM,  nullptr},
    {"health",   handleHealth,         false, false,       LIST_NONE,          nullptr},
    {"pipe",     handlePipe,           true,  true,        LIST_NONE,          nullptr},
};

// The longest type in the catalogue; a longer one matches nothing.
constexpr size_t TYPE_CAPACITY = 16;

// Levels of nesting a handler may read; anything deeper is pruned before decoding.
constexpr uint32_t LEVELS_READ = 3;

const Route* findRoute(std::string_view type) {
    for (const Route& route : ROUTES)
        if (type == route.type) return &route;
    return nullptr;
}

LineOutcome refuseUngreeted(int index) {
    sendError(index, "send hello first");
    return {};
}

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

LineOutcome takeChunk(int index, const LineScan& scan) {
    ClientSlot& slot = slots[index];
    const int32_t serial = slot.serial;
    const bool uploading = peerUploads[index] != nullptr;
    acceptChunkLine(index, scan.data, monotonicMs());
    LineOutcome outcome;
    outcome.peerGone = !sameOccupant(index, serial);
    outcome.chunkTaken = uploading && !outcome.peerGone && peerUploads[index] != nullptr;
    return outcome;
}

}  // namespace

LineOutcome dispatchLine(int index, std::string_view text, const LineScan& scan) {
    ClientSlot& slot = slots[index];
    char buffer[TYPE_CAPACITY];
    size_t length = memberValue(scan.type, buffer, sizeof buffer);
    // A type longer than every type in the catalogue matches none, as the empty one.
    std::string_view type(buffer, length <= sizeof buffer ? length : 0);
    countMessage(type);
    // Anything but a hello shows what the connection is: its arrival is printed first.
    if (type != "hello") releaseConnectionLine(index);
    // The busiest line of an upload, taken before the table is looked at.
    if (type == "logchunk") return slot.saidHello ? takeChunk(index, scan) : refuseUngreeted(index);
    const Route* route = findRoute(type);
    if (!slot.saidHello && !(route && route->beforeHello)) return refuseUngreeted(index);
    if (!route) {
        sendError(index, "unknown message type");
        return {};
    }
    if (route->gate && route->gate(index)) return {};
    const int32_t serial = slot.serial;
    const bool inRoom = roomPeers[index].room >= 0;
    if (route->readsMessage) {
        dispatchDocument(index, text, scan, route->handler);
    } else {
        static const json NOTHING;
        route->handler(index, NOTHING);
    }
    LineOutcome outcome;
    outcome.peerGone = !sameOccupant(index, serial);
    if (outcome.peerGone) return outcome;
    const bool carried = route->list == LIST_ALWAYS || (route->list == LIST_WHEN_IN_ROOM && inRoom) ||
                         (route->list == LIST_WHEN_WELCOMED && slot.saidHello);
    if (carried) outcome.listBytes = roomListText().size();
    return outcome;
}
