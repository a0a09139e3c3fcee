/*
 * Merges reload requests: askReload marks one pending, and takeReload grants it once reloadDueInMs
 * says 0.
 */
#include "operator/reload_gate.h"

void askReload(ReloadGate& gate) { gate.pending = true; }

int64_t reloadDueInMs(const ReloadGate& gate, uint64_t nowMs) {
    if (!gate.pending) return -1;
    if (!gate.done || nowMs >= gate.lastMs + RELOAD_MERGE_MS) return 0;
    // Last reload at 5000, now 5400: 600 ms remain.
    return int64_t(gate.lastMs + RELOAD_MERGE_MS - nowMs);
}

bool takeReload(ReloadGate& gate, uint64_t nowMs) {
    if (reloadDueInMs(gate, nowMs) != 0) return false;
    gate.pending = false;
    gate.done = true;
    gate.lastMs = nowMs;
    return true;
}
