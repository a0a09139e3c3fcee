/*
 * Gathers the snapshot steps of the rooms' modules into one table, pairing each tag and name with
 * its save, stage, commit and discard functions. The table is static, so the span handed out stays
 * valid.
 */
#include "rooms/rooms_snapshot.h"

// Each tag is its four letters in order, as hex ("ROOM" is 0x524F4F4D).
static const SnapshotSection ROOMS_SECTIONS[] = {
    {0x524F4F4D, "rooms", saveRoomTable, stageRoomTable, commitRoomTable, discardRoomTable},
    {0x52504552, "room peers", saveRoomPeers, stageRoomPeers, commitRoomPeers, discardRoomPeers},
    {0x52475244, "room guards", saveRoomGuards, stageRoomGuards, commitRoomGuards, discardRoomGuards},
    {0x52504143, "room pacing", saveRoomPacing, stageRoomPacing, commitRoomPacing, discardRoomPacing},
    {0x524D4554, "room metrics", saveRoomMetrics, stageRoomMetrics, commitRoomMetrics, discardRoomMetrics},
};

std::span<const SnapshotSection> roomsSnapshotSections() { return ROOMS_SECTIONS; }
