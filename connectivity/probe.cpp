// Reachability probes.
//
// A probe is a non-blocking TCP connect from the server to the host's announced
// game port: at most two attempts, each judged when the loop reports its socket
// writable or failed, or by its deadline. Everything runs on the loop's thread and nothing here
// ever waits on a socket.
#include "connectivity/probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <nlohmann/json.hpp>

#include "connectivity/addresses.h"
#include "connectivity/connectivity_metrics.h"
#include "connectivity/connectivity_snapshot.h"
#include "connectivity/net_peers.h"
#include "rooms/room_peers.h"
#include "rooms/room_table.h"
#include "rooms/rooms.h"
#include "rooms/rooms_snapshot.h"
#include "server/accept.h"
#include "server/config.h"
#include "server/console.h"
#include "server/envelope.h"
#include "server/poller.h"
#include "server/slots.h"

ReachProbe reachProbes[MAX_PROBES];

// ---- pure rules ----

bool probeSkipsAddress(const char* address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, address, &parsed) != 1) return true;
    uint32_t a = ntohl(parsed.s_addr);
    uint32_t first = a >> 24;
    return first == 0 || first == 127 || isPrivateIpv4(a);
}

bool reachRequestSpaced(uint64_t now, uint64_t lastAcceptedMs) {
    return now - lastAcceptedMs > REACH_REQUEST_SPACING;
}

bool attemptTimedOut(const ReachProbe& probe, uint64_t now) { return probe.deadlineMs < now; }

bool attemptDue(const ReachProbe& probe, uint64_t now) { return now >= probe.nextAttemptMs; }

bool retryAfter(ReachProbe& probe, uint64_t now, uint64_t wait) {
    int32_t left = probe.retriesLeft;
    probe.retriesLeft = left - 1;
    if (left < 1) return false;
    probe.nextAttemptMs = now + wait;
    return true;
}

// ---- the probe table ----

namespace {

void finishProbe(int entry, bool reachable);

void closeProbeSocket(ReachProbe& probe) {
    if (probe.socket >= 0) {
        unwatchDescriptor(probe.socket);  // before the number can be reused
        close(probe.socket);
    }
    probe.socket = -1;
}

void onProbeSocket(int fd, uint32_t ready, intptr_t entry) { probeSocketReady(int(entry), fd, ready); }

void freeProbe(ReachProbe& probe) {
    closeProbeSocket(probe);
    probe = ReachProbe{};
}

bool probeIsStale(const ReachProbe& probe) { return !sameOccupant(probe.slot, probe.serial); }

void retryOrFail(int entry, uint64_t now, uint64_t wait) {
    if (!retryAfter(reachProbes[entry], now, wait)) finishProbe(entry, false);
}

// Opens the next connection attempt of a waiting probe.
void startAttempt(int entry, uint64_t now) {
    ReachProbe& probe = reachProbes[entry];
    const ClientSlot& slot = slots[probe.slot];
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(netPeers[probe.slot].gamePort);
    if (inet_pton(AF_INET, slot.address, &target.sin_addr) != 1) {
        freeProbe(probe);
        return;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        freeProbe(probe);
        return;
    }
    probe.socket = fd;
    if (!setNonBlocking(fd)) {
        freeProbe(probe);
        return;
    }
    probe.deadlineMs = now + PROBE_ATTEMPT_TIMEOUT;
    if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
        finishProbe(entry, true);
    } else if (errno != EINPROGRESS) {
        closeProbeSocket(probe);
        retryOrFail(entry, now, PROBE_WAIT_AFTER_REFUSAL);
    } else if (!watchDescriptor(fd, IO_WRITE, onProbeSocket, entry)) {
        close(fd);  // an attempt that could never be judged is not made
        probe.socket = -1;
        freeProbe(probe);
    }
}

bool slotIsHost(int index) {
    int room = roomPeers[index].room;
    return room >= 0 && room < MAX_ROOMS && roomHost(rooms[room]) == index;
}

}  // namespace

void requestProbe(int index, uint64_t delayMs) {
    if (index < 0 || index >= MAX_SLOTS || !slots[index].inUse) return;
    ClientSlot& slot = slots[index];
    if (!config.probeAll && probeSkipsAddress(slot.address)) return;
    NetPeer& peer = netPeers[index];
    if (peer.probeCount >= MAX_PROBES_PER_CONNECTION) return;
    for (const ReachProbe& probe : reachProbes)
        if (probe.inUse && probe.slot == index) return;
    for (ReachProbe& probe : reachProbes) {
        if (probe.inUse) continue;
        probe = ReachProbe{};
        probe.inUse = true;
        probe.slot = index;
        probe.serial = slot.serial;
        probe.nextAttemptMs = monotonicMs() + delayMs;
        probe.retriesLeft = 1;
        peer.probeCount += 1;
        return;
    }
}

void handleReach(int index) {
    NetPeer& peer = netPeers[index];
    if (roomPeers[index].room >= 0 && !slotIsHost(index)) return;
    uint64_t now = monotonicMs();
    if (!reachRequestSpaced(now, peer.lastReachRequestMs)) return;
    // Accepted even when no probe can be queued, so a peer cannot retry at once.
    peer.lastReachRequestMs = now;
    requestProbe(index, PROBE_DELAY_AFTER_REACH);
}

void runProbeTimers() {
    uint64_t now = monotonicMs();
    for (int i = 0; i < MAX_PROBES; ++i) {
        ReachProbe& probe = reachProbes[i];
        if (!probe.inUse) continue;
        if (probeIsStale(probe)) {
            freeProbe(probe);
            continue;
        }
        if (probe.socket >= 0) {
            if (attemptTimedOut(probe, now)) {
                closeProbeSocket(probe);
                retryOrFail(i, now, PROBE_WAIT_AFTER_TIMEOUT);
            }
            continue;
        }
        if (attemptDue(probe, now)) startAttempt(i, now);
    }
}

void probeSocketReady(int entry, int fd, uint32_t ready) {
    if (entry < 0 || entry >= MAX_PROBES) return;
    ReachProbe& probe = reachProbes[entry];
    // Only the attempt that was watched owns the report.
    if (!probe.inUse || probe.socket < 0 || probe.socket != fd) return;
    bool writable = ready & IO_WRITE;
    if (!writable && !(ready & (IO_ERROR | IO_HANGUP))) return;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(probe.socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = 0;
    if (error == 0 && writable) {
        finishProbe(entry, true);
        return;
    }
    closeProbeSocket(probe);
    retryOrFail(entry, monotonicMs(), PROBE_WAIT_AFTER_REFUSAL);
}

namespace {

void finishProbe(int entry, bool reachable) {
    ReachProbe& probe = reachProbes[entry];
    if (!probeIsStale(probe)) {
        const ClientSlot& slot = slots[probe.slot];
        NetPeer& peer = netPeers[probe.slot];
        const int room = roomPeers[probe.slot].room;
        peer.reachState = reachable ? REACH_OPEN : REACH_CLOSED;
        ++connectivityMetrics.probes[reachable ? PROBE_OPEN : PROBE_UNREACHABLE];
        sendMessage(probe.slot, json{{"t", "reach"}, {"ok", reachable}, {"addr", slot.address},
                                  {"port", peer.gamePort}});
        if (peerLineInBudget())
            logLine("  reach: %s:%u is %s from outside", slot.address, unsigned(peer.gamePort),
                    reachable ? "open" : "NOT reachable");
        // Members read the host's result as "hreach", which is only shown with a Steam id.
        if (room >= 0 && peer.steamId[0] != '\0') broadcastRoomState(room, nullptr, nullptr);
    }
    freeProbe(probe);
}

}  // namespace

void freeAllProbes() {
    for (ReachProbe& probe : reachProbes) freeProbe(probe);
}

// ---- the snapshot ----------------------------------------------------------------------
// An attempt in progress travels with its socket and its deadline: the new process
// judges it as this one would have.

namespace {

template <class IO>
void visitProbe(IO& io, ReachProbe& probe) {
    io(probe.inUse);
    io.within(probe.slot, int32_t(probe.inUse ? 0 : -1), int32_t(MAX_SLOTS - 1));
    io(probe.serial);
    io.descriptor(probe.socket);
    io(probe.nextAttemptMs);
    io(probe.deadlineMs);
    io(probe.retriesLeft);
}

struct StagedProbes {
    ReachProbe probes[MAX_PROBES];
};
std::unique_ptr<StagedProbes> stagedProbes;

}  // namespace

void saveProbes(SnapshotWriter& io) {
    for (ReachProbe& probe : reachProbes) visitProbe(io, probe);
}

void stageProbes(SnapshotReader& io) {
    stagedProbes = std::make_unique<StagedProbes>();
    ReachProbe* probes = stagedProbes->probes;
    for (int i = 0; i < MAX_PROBES && io.ok(); ++i) {
        visitProbe(io, probes[i]);
        // Each open socket is one probe's own: a free probe with one, or two probes
        // with the same, would close a descriptor that something else still uses.
        if (!probes[i].inUse && probes[i].socket >= 0) io.fail("a free probe with a socket");
        for (int k = 0; k < i && probes[i].socket >= 0; ++k)
            if (probes[k].socket == probes[i].socket) io.fail("two probes with one socket");
    }
}

void commitProbes() {
    if (!stagedProbes) return;
    for (ReachProbe& probe : reachProbes)
        if (probe.socket >= 0) unwatchDescriptor(probe.socket);  // the tables' numbers are the new ones
    for (int i = 0; i < MAX_PROBES; ++i) {
        ReachProbe& probe = reachProbes[i];
        probe = stagedProbes->probes[i];
        // Watched as startAttempt watches it. A socket that cannot be watched is given
        // up without closing it: the number may be one that another table holds.
        if (probe.socket >= 0 && !watchDescriptor(probe.socket, IO_WRITE, onProbeSocket, i)) probe = ReachProbe{};
    }
    stagedProbes.reset();
}

void discardProbes() { stagedProbes.reset(); }
