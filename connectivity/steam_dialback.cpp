// The "relay" message's handler: the Steam dial-back, a joiner's request that its
// host dial it over Steam. Not the relay carrier, which is connectivity/relay.cpp and
// whose ends speak "pipe".
#include "connectivity/steam_dialback.h"

#include <string>

#include <nlohmann/json.hpp>

#include "connectivity/addresses.h"
#include "connectivity/connectivity_metrics.h"
#include "connectivity/net_peers.h"
#include "rooms/room_peers.h"
#include "rooms/room_table.h"
#include "server/console.h"
#include "server/envelope.h"
#include "server/slots.h"

void forwardSteamDialBack(int index, const json& message) {
    ClientSlot& slot = slots[index];
    NetPeer& peer = netPeers[index];
    int room = roomPeers[index].room;
    if (room < 0 || room >= MAX_ROOMS) return;
    const Room& r = rooms[room];
    int host = roomHost(r);
    if (host < 0 || host == index) return;
    if (peer.steamrevCount >= MAX_STEAMREV_PER_CONNECTION) return;
    if (stringMember(message, "k") != "steamrev") return;
    std::string steam = stringMember(message, "steam");
    if (!isSteamDigits(steam)) return;
    peer.steamrevCount += 1;
    ++connectivityMetrics.steamDialBacks;
    sendMessage(host, json{{"t", "relay"}, {"k", "steamrev"}, {"from", slot.name}, {"steam", steam}});
    if (peerLineInBudget())
        logLine("room %s: '%s' asks the host to dial it over Steam (%s)", r.code, slot.name, steam.c_str());
}
