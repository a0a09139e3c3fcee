// What the rooms tables put in a snapshot (server/snapshot.h), in their order.
#pragma once

#include <cstdint>
#include <span>

#include "server/snapshot.h"

std::span<const SnapshotSection> roomsSnapshotSections();

// Each module's part, defined next to its state: save writes the live records, stage
// reads into a copy of the module's own, commit puts the copy in place, discard drops it.
void saveRoomTable(SnapshotWriter& io);  // the rooms: codes, members, passwords, relay budgets
void stageRoomTable(SnapshotReader& io);
void commitRoomTable();
void discardRoomTable();
void saveRoomPeers(SnapshotWriter& io);  // each connection's room, away flag, wrong passwords
void stageRoomPeers(SnapshotReader& io);
void commitRoomPeers();
void discardRoomPeers();
void saveRoomGuards(SnapshotWriter& io);  // wrong passwords per address and per room
void stageRoomGuards(SnapshotReader& io);
void commitRoomGuards();
void discardRoomGuards();
void saveRoomPacing(SnapshotWriter& io);  // members' paces and the room states still owed
void stageRoomPacing(SnapshotReader& io);
void commitRoomPacing();
void discardRoomPacing();
void saveRoomMetrics(SnapshotWriter& io);
void stageRoomMetrics(SnapshotReader& io);
void commitRoomMetrics();
void discardRoomMetrics();

