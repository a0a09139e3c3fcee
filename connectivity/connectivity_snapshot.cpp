/*
 * Ties each connectivity module's save, stage, commit and discard functions to a tagged section,
 * in one table for the snapshot code to walk.
 */
#include "connectivity/connectivity_snapshot.h"

// Each tag is its four letters in order, as hex ("NETP" is 0x4E455450).
static const SnapshotSection CONNECTIVITY_SECTIONS[] = {
    {0x4E455450, "net peers", saveNetPeers, stageNetPeers, commitNetPeers, discardNetPeers},
    {0x50524F42, "probes", saveProbes, stageProbes, commitProbes, discardProbes},
    {0x524C4159, "relay", saveRelay, stageRelay, commitRelay, discardRelay},
    {0x44495343, "discovery", saveDiscovery, stageDiscovery, commitDiscovery, discardDiscovery},
    {0x434D4554, "connectivity metrics", saveConnectivityMetrics, stageConnectivityMetrics,
     commitConnectivityMetrics, discardConnectivityMetrics},
};

// The span points at a static array, so it stays valid after the return.
std::span<const SnapshotSection> connectivitySnapshotSections() { return CONNECTIVITY_SECTIONS; }
