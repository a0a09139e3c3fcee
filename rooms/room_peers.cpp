/*
 * Keeps one room record per connection, indexed by slot, and carries the table through a snapshot.
 * Stage fills a separate heap copy, which commit copies over the live table and frees, or discard
 * frees unused.
 */
#include "rooms/room_peers.h"

#include <memory>

#include "rooms/room_table.h"
#include "rooms/rooms_snapshot.h"

RoomPeer roomPeers[MAX_SLOTS];

void resetRoomPeer(int index) { roomPeers[index] = RoomPeer{}; }

// ---- the snapshot ----------------------------------------------------------------------

namespace {

template <class IO>
void visitRoomPeer(IO& io, RoomPeer& peer) {
    // -1 stands for no room, so it is in range along with the indices 0 to 63.
    io.within(peer.room, int32_t(-1), int32_t(MAX_ROOMS - 1));
    io(peer.away);
    io(peer.wrongPasswords);
}

struct StagedPeers {
    RoomPeer peers[MAX_SLOTS];
};
std::unique_ptr<StagedPeers> stagedPeers;

}  // namespace

void saveRoomPeers(SnapshotWriter& io) {
    for (RoomPeer& peer : roomPeers) visitRoomPeer(io, peer);
}

void stageRoomPeers(SnapshotReader& io) {
    stagedPeers = std::make_unique<StagedPeers>();
    for (RoomPeer& peer : stagedPeers->peers) visitRoomPeer(io, peer);
}

void commitRoomPeers() {
    if (!stagedPeers) return;
    for (int i = 0; i < MAX_SLOTS; ++i) roomPeers[i] = stagedPeers->peers[i];
    stagedPeers.reset();
}

void discardRoomPeers() { stagedPeers.reset(); }
