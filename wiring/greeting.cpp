#include "wiring/greeting.h"

#include <string>

#include <nlohmann/json.hpp>

#include "connectivity/net_peers.h"
#include "operator/lifecycle.h"
#include "rooms/room_list.h"
#include "server/accept.h"
#include "server/config.h"
#include "server/console.h"
#include "server/console_limits.h"
#include "server/envelope.h"
#include "server/slots.h"
#include "server/text.h"

namespace {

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

bool refuseSecondHello(int index) {
    if (!slots[index].saidHello) return false;
    sendError(index, "hello was already sent");
    return true;
}

void handleHello(int index, const json& message) {
    ClientSlot& slot = slots[index];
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
        if (value >= 1 && value <= 65535) netPeers[index].gamePort = uint16_t(value);
    }
    slot.saidHello = true;
    if (showPeerLine(index))
        logLine("peer '%s' (%s) said hello, would listen on %u", slot.name, slot.address, unsigned(netPeers[index].gamePort));
    sendWelcome(index);
}
