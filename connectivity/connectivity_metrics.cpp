/*
 * Holds the live connectivity counters and their labels, and carries the counters through a
 * snapshot. Saving reads the live set; loading fills a staged copy that replaces it only on
 * commit.
 */
#include "connectivity/connectivity_metrics.h"

#include "connectivity/connectivity_snapshot.h"

ConnectivityMetrics connectivityMetrics;

const char* const PROBE_RESULT_NAMES[PROBE_RESULTS] = {"open", "unreachable"};
const std::string_view CONNECTIVITY_MESSAGE_TYPES[CONNECTIVITY_MESSAGES] = {"pipe", "reach", "relay"};
const char* const CONNECTIVITY_ERROR_CODE_NAMES[CONNECTIVITY_ERROR_CODES] = {"pipe"};

// ---- the snapshot ----------------------------------------------------------------------

namespace {

// One visitor serves both writing and reading, so the field order is the same in both. Changing
// that order changes the snapshot's layout.
template <class IO>
void visitConnectivityMetrics(IO& io, ConnectivityMetrics& m) {
    io(m.relayedBytes);
    for (uint64_t& count : m.probes) io(count);
    io(m.steamDialBacks);
    io(m.discoveryAnswered);
    io(m.discoveryIgnored);
    for (uint64_t& count : m.messagesReceived) io(count);
    for (uint64_t& count : m.errorsSent) io(count);
}

ConnectivityMetrics stagedMetrics;

}  // namespace

void saveConnectivityMetrics(SnapshotWriter& io) { visitConnectivityMetrics(io, connectivityMetrics); }

// Starts from zeros so nothing from an earlier staging remains; the live counters stay untouched.
void stageConnectivityMetrics(SnapshotReader& io) {
    stagedMetrics = ConnectivityMetrics{};
    visitConnectivityMetrics(io, stagedMetrics);
}

void commitConnectivityMetrics() { connectivityMetrics = stagedMetrics; }

void discardConnectivityMetrics() { stagedMetrics = ConnectivityMetrics{}; }
