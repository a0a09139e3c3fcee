// Reachability probes of hosts' game ports. Owns the fixed table of 16 outstanding
// probes; the loop drives them through its timers, and each open attempt's socket is
// watched by the loop until it is judged, so a probe never blocks the loop.
#pragma once

#include <cstdint>

#include "server/json_name.h"

constexpr int MAX_PROBES = 16;
constexpr int MAX_PROBES_PER_CONNECTION = 14;
constexpr uint64_t PROBE_DELAY_AFTER_CREATE = 1500;
constexpr uint64_t PROBE_DELAY_AFTER_REACH = 300;
constexpr uint64_t REACH_REQUEST_SPACING = 7999;  // a request must come later than this
constexpr uint64_t PROBE_ATTEMPT_TIMEOUT = 4000;
constexpr uint64_t PROBE_WAIT_AFTER_TIMEOUT = 1000;
constexpr uint64_t PROBE_WAIT_AFTER_REFUSAL = 2500;

struct ReachProbe {
    bool inUse = false;          // the entry holds a probe
    int32_t slot = -1;           // slot whose game port is probed
    int32_t serial = 0;          // that slot's serial when queued
    int socket = -1;             // attempt in progress, -1 while none is open
    uint64_t nextAttemptMs = 0;  // the next attempt may start from here
    uint64_t deadlineMs = 0;     // the open attempt has failed after this
    int32_t retriesLeft = 0;     // attempts allowed after the current one
};

extern ReachProbe reachProbes[MAX_PROBES];

void requestProbe(int index, uint64_t delayMs);
void handleReach(int index);
void runProbeTimers();
// The loop reports an attempt's socket (IoEvents in `ready`): connected, or failed.
void probeSocketReady(int entry, int fd, uint32_t ready);
void freeAllProbes();  // shutdown: closes every probe socket

// Pure rules, clocks passed in.

// Hosts that are not probed without --probe-all: unparseable, 0/8, 10/8, 127/8,
// 172.16/12, 192.168/16 and 169.254/16.
bool probeSkipsAddress(const char* address);
// A "reach" request is accepted only when more than the spacing has passed.
bool reachRequestSpaced(uint64_t now, uint64_t lastAcceptedMs);
bool attemptTimedOut(const ReachProbe& probe, uint64_t now);
bool attemptDue(const ReachProbe& probe, uint64_t now);
// Spends a retry: true when the probe waits for another attempt (from now + wait),
// false when none is left and the probe has ended unreachable.
bool retryAfter(ReachProbe& probe, uint64_t now, uint64_t wait);
