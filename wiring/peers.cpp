// A slot's life as the features and the operator's tools see it: the hooks that the
// accept and the disconnect call (server/hooks.h).
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "connectivity/net_peers.h"
#include "connectivity/relay.h"
#include "operator/bans.h"
#include "operator/fair_share.h"
#include "rooms/room_peers.h"
#include "rooms/rooms.h"
#include "server/accept.h"
#include "server/envelope.h"
#include "server/hooks.h"
#include "server/slots.h"
#include "uploads/upload.h"
#include "uploads/upload_peers.h"

// Returns the slot for the newcomer, or -1 once a refusal call has been made.
int admitPeer(int fd, uint32_t address, const char* text) {
    if (refuseBanned(fd, address)) return -1;  // told and closed
    int index = findFreeSlot();
    // The address limit is tested first, so makeRoomFor is not called for an address that would be
    // refused anyway.
    if (index < 0 && addressMayConnect(text)) index = makeRoomFor(text);
    // An address over its limit that meets a full table gets refuseFull, not the per-address text.
    if (index < 0) {
        refuseFull(fd);
        return -1;
    }
    if (!addressMayConnect(text)) {
        refusePlayer(fd, REFUSED_PER_ADDRESS, PER_ADDRESS_TEXT);
        return -1;
    }
    return index;
}

namespace {

void resetFeatureState(int index) {
    resetRoomPeer(index);
    resetNetPeer(index);
    peerUploads[index].reset();
}

}  // namespace

void peerAccepted(int index) {
    resetFeatureState(index);
    noteAccepted(index);
}

void releasePeerState(int index) {
    const ClientSlot& slot = slots[index];
    noteReleased(index);
    abandonUpload(index, ABANDON_DISCONNECTED);
    // The partner index is read here, before resetFeatureState below resets this slot's net peer.
    if (slot.kind == KIND_PIPE_LINKED && netPeers[index].partner >= 0) closePipePartner(index);
    leaveRoom(index);
    resetFeatureState(index);
}

// Only a pipe's reference counts here.
bool serialReferenced(int32_t serial) { return pipeRefersTo(serial); }
