/*
 * Holds the table of per-connection records and carries it through a snapshot. Loading fills a
 * staged copy first, so the live table changes only when that copy is committed; discarding drops
 * it.
 */
#include "connectivity/net_peers.h"

#include <memory>

#include "connectivity/connectivity_snapshot.h"
#include "rooms/room_table.h"
#include "rooms/rooms_snapshot.h"

NetPeer netPeers[MAX_SLOTS];

void resetNetPeer(int index) { netPeers[index] = NetPeer{}; }

bool pipeRefersTo(int32_t serial) {
    for (int i = 0; i < MAX_SLOTS; ++i) {
        const NetPeer& peer = netPeers[i];
        // Only serials are compared, so a link counts even after its owner's slot is emptied.
        // Records that never were pipes hold 0 in both, so serial 0 matches any such slot in use.
        if (slots[i].inUse && (peer.ownerSerial == serial || peer.partnerSerial == serial)) return true;
    }
    return false;
}

// ---- the snapshot ----------------------------------------------------------------------

namespace {

// Saving and staging both run this list, so its order is the order of the stored fields.
template <class IO>
void visitNetPeer(IO& io, NetPeer& peer) {
    io(peer.gamePort);
    io(peer.probeCount);
    io(peer.steamrevCount);
    io.text(peer.steamId);
    io.within(peer.reachState, REACH_UNKNOWN, REACH_CLOSED);
    io(peer.lastReachRequestMs);
    for (char(&lan)[16] : peer.lan) io.text(lan);
    // A count, so 4 is valid, unlike the indexes below.
    io.within(peer.lanCount, int32_t(0), int32_t(MAX_LAN));
    io.text(peer.relayToken);
    io.within(peer.pipeRoom, int32_t(-1), int32_t(MAX_ROOMS - 1));
    io(peer.pipeId);
    io(peer.hostEnd);
    io.within(peer.owner, int32_t(-1), int32_t(MAX_SLOTS - 1));
    io(peer.ownerSerial);
    io.within(peer.partner, int32_t(-1), int32_t(MAX_SLOTS - 1));
    io(peer.partnerSerial);
    io(peer.waitingSinceMs);
}

struct StagedNetPeers {
    NetPeer peers[MAX_SLOTS];
};
std::unique_ptr<StagedNetPeers> stagedNetPeers;

}  // namespace

void saveNetPeers(SnapshotWriter& io) {
    for (NetPeer& peer : netPeers) visitNetPeer(io, peer);
}

void stageNetPeers(SnapshotReader& io) {
    stagedNetPeers = std::make_unique<StagedNetPeers>();
    for (NetPeer& peer : stagedNetPeers->peers) visitNetPeer(io, peer);
}

void commitNetPeers() {
    // With nothing staged, the live table stays untouched.
    if (!stagedNetPeers) return;
    for (int i = 0; i < MAX_SLOTS; ++i) netPeers[i] = stagedNetPeers->peers[i];
    stagedNetPeers.reset();
}

void discardNetPeers() { stagedNetPeers.reset(); }
