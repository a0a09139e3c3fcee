// SIGHUP's reload, merged: signals that come within a second of a reload wait for
// the end of that second and are served by one reload, so that a storm of them costs
// one reading of the ban file a second. Pure, with the clock passed in.
#pragma once

#include <cstdint>

constexpr uint64_t RELOAD_MERGE_MS = 1000;

struct ReloadGate {
    bool pending = false;  // a reload was asked for and not done yet
    bool done = false;     // a reload was ever done (lastMs is then set)
    uint64_t lastMs = 0;   // monotonic: when the latest reload was done
};

// A reload was asked for (one or more signals since the last look).
void askReload(ReloadGate& gate);
// True when the reload is to be done now; it then counts as done at `nowMs`.
bool takeReload(ReloadGate& gate, uint64_t nowMs);
// Milliseconds until a pending reload is due (0: now), or -1 when none is pending.
int64_t reloadDueInMs(const ReloadGate& gate, uint64_t nowMs);
