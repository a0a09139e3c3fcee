// The operator's tables in a snapshot: fair shares, bans, the admin socket, the
// metrics endpoint and the drain with the service's start. Each module's records are
// visited next to them, in its own file.
#include "operator/operator_snapshot.h"

#include "operator/admin.h"
#include "operator/bans.h"
#include "operator/fair_share.h"
#include "operator/lifecycle.h"
#include "operator/metrics_http.h"

namespace {

const SnapshotSection SECTIONS[] = {
    {0x46414952, "fair shares", saveFairShares, stageFairShares, commitFairShares, discardFairShares},  // "FAIR"
    {0x42414E53, "bans", saveBans, stageBans, commitBans, discardBans},                                  // "BANS"
    {0x41444D4E, "admin socket", saveAdmin, stageAdmin, commitAdmin, discardAdmin},                      // "ADMN"
    {0x4D485454, "metrics endpoint", saveMetricsEndpoint, stageMetricsEndpoint, commitMetricsEndpoint,
     discardMetricsEndpoint},                                                                            // "MHTT"
    {0x4C494645, "lifecycle", saveLifecycle, stageLifecycle, commitLifecycle, discardLifecycle},         // "LIFE"
};

}  // namespace

std::span<const SnapshotSection> operatorSnapshotSections() { return SECTIONS; }
