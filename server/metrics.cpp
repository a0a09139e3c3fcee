// The core's counters, and the table walk that counts an event arriving as text.
#include "server/metrics.h"

#include <cstring>

#include "server/core_snapshot.h"

Metrics metrics;

const std::string_view CORE_MESSAGE_TYPES[CORE_MESSAGES] = {"ping", "hello", "other"};
const char* const CORE_ERROR_CODE_NAMES[CORE_ERROR_CODES] = {"none", "other"};
const char* const REFUSAL_NAMES[REFUSAL_KINDS] = {"full", "per_address", "greeting_deadline", "banned"};
const char* const PEER_DROP_NAMES[PEER_DROP_KINDS] = {"line_too_long", "not_reading", "making_room"};

bool countNamed(std::string_view type, const std::string_view* names, uint64_t* counts, int count) {
    for (int i = 0; i < count; ++i) {
        if (type == names[i]) {
            ++counts[i];
            return true;
        }
    }
    return false;
}

bool countNamed(const char* code, const char* const* names, uint64_t* counts, int count) {
    for (int i = 0; i < count; ++i) {
        if (strcmp(names[i], code) == 0) {
            ++counts[i];
            return true;
        }
    }
    return false;
}

// ---- the snapshot ------------------------------------------------------------------
// The counters go on from where they were, and with them the start they count from:
// to a scraper the new process is the same one.

namespace {

Metrics stagedMetrics;

static_assert(sizeof(Metrics) == 120, "a new counter goes into visitMetrics, then this size");

template <class IO>
void visitMetrics(IO& io, Metrics& m) {
    int64_t start = int64_t(m.startTime);
    io(start);
    m.startTime = time_t(start);
    io(m.connectionsAccepted);
    for (uint64_t& count : m.connectionsRefused) io(count);
    for (uint64_t& count : m.messagesReceived) io(count);
    io(m.malformedLines);
    for (uint64_t& count : m.errorsSent) io(count);
    for (uint64_t& count : m.peersDropped) io(count);
}

}  // namespace

void saveCoreMetrics(SnapshotWriter& io) { visitMetrics(io, metrics); }
void stageCoreMetrics(SnapshotReader& io) { visitMetrics(io, stagedMetrics); }
void commitCoreMetrics() { metrics = stagedMetrics; }
void discardCoreMetrics() { stagedMetrics = Metrics{}; }
