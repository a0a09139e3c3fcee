// What the connectivity tables put in a snapshot (server/snapshot.h), in their order.
#pragma once

#include <span>

#include "server/snapshot.h"

std::span<const SnapshotSection> connectivitySnapshotSections();

// Each module's part, defined next to its state (as in rooms/rooms_snapshot.h).
void saveNetPeers(SnapshotWriter& io);  // ports, addresses, tokens, pipe links
void stageNetPeers(SnapshotReader& io);
void commitNetPeers();
void discardNetPeers();
void saveProbes(SnapshotWriter& io);  // the probes, each attempt's socket watched again
void stageProbes(SnapshotReader& io);
void commitProbes();
void discardProbes();
void saveRelay(SnapshotWriter& io);  // the number of the last pipe
void stageRelay(SnapshotReader& io);
void commitRelay();
void discardRelay();
// Discovery carries nothing: its commit reads the machine's networks again.
void saveDiscovery(SnapshotWriter& io);
void stageDiscovery(SnapshotReader& io);
void commitDiscovery();
void discardDiscovery();
void saveConnectivityMetrics(SnapshotWriter& io);
void stageConnectivityMetrics(SnapshotReader& io);
void commitConnectivityMetrics();
void discardConnectivityMetrics();
