#include "connectivity/net_peers.h"

NetPeer netPeers[MAX_SLOTS];

void resetNetPeer(int index) { netPeers[index] = NetPeer{}; }

bool pipeRefersTo(int32_t serial) {
    for (int i = 0; i < MAX_SLOTS; ++i) {
        const NetPeer& peer = netPeers[i];
        if (slots[i].inUse && (peer.ownerSerial == serial || peer.partnerSerial == serial)) return true;
    }
    return false;
}
