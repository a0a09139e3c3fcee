// The turn's hooks (server/hooks.h): every subsystem's deadline checks, and a linked
// pipe end's wants and service; and the process's loop, which turns
// until the stop flag and does SIGHUP's reload between turns.
#include "wiring/turn.h"

#include <cstdint>

#include "connectivity/discovery.h"
#include "connectivity/net_peers.h"
#include "connectivity/probe.h"
#include "connectivity/relay.h"
#include "operator/fair_share.h"
#include "operator/lifecycle.h"
#include "operator/metrics_http.h"
#include "operator/reload_gate.h"
#include "rooms/rooms.h"
#include "server/accept.h"
#include "server/config.h"
#include "server/console.h"
#include "server/envelope.h"
#include "server/event_loop.h"
#include "server/framing.h"
#include "server/hooks.h"
#include "server/output_queue.h"
#include "server/request_budget.h"
#include "server/slot_output.h"
#include "server/slots.h"
#include "uploads/log_store.h"
#include "uploads/upload.h"
#include "wiring/handover.h"
#include "wiring/server_main.h"
#include "wiring/service_notify.h"

namespace {

// One datagram per turn: a flood cannot starve the connections already served.
void discoveryReady(int, uint32_t, intptr_t) { answerDiscovery(); }

}  // namespace

// ---- timers --------------------------------------------------------------------------

void runTimers(uint64_t now) {
    // The deadline checks each walk the whole table, and their deadlines are whole
    // milliseconds: a busy loop turns many times within one, and a second look in the
    // same millisecond finds nothing the first did not. The probe table is small and
    // also frees the probes of departed peers, so it is looked at every turn.
    static uint64_t lastDeadlineCheckMs = UINT64_MAX;
    const bool newMillisecond = now != lastDeadlineCheckMs;
    lastDeadlineCheckMs = now;
    watchDrain(now);
    if (newMillisecond) {
        checkStalledUploads(now);
        refreshStoreFigures(now);
    }
    runProbeTimers();
    if (newMillisecond) {
        refillRelayBudgets(now);
        expireWaitingPipes(now);
        closeSilentConnections(now);
        sendHeldRoomStates(now);
        findStalledReaders(now);
        expireScrapers(now);
        updateServiceStatus(now);
        resumeAccepting(now);
        releaseHeldConnectionLines(now);
        reportRefusals(now);
        slotsToReap = true;  // one full look for finished slots, however they were marked
    }
    flushConsole();
    reapFailedSlots();
}

// ---- linked pipe ends ---------------------------------------------------------------

uint32_t linkedPipeWants(int index) { return pipeWants(index); }

void serveLinkedPipe(int index, uint32_t ready) {
    servePipeEnd(index, ready);
    // The partner waits on the queue this end fills or empties.
    const int partner = netPeers[index].partner;
    if (slots[index].inUse && partner >= 0 && partner < MAX_SLOTS) slotWantsChanged(partner);
}

// ---- the process's loop -------------------------------------------------------------

bool runEventLoop() {
    if (process.stopRequested) return true;
    if (!openLoop()) return false;
    if (process.discoverySocket >= 0) watchDescriptor(process.discoverySocket, IO_READ, discoveryReady, 0);
    ReloadGate reloads;
    int waitMs = WAIT_TIMEOUT_MS;
    int turn = 0;
    while ((turn = runTurn(waitMs)) >= 0 && !process.stopRequested) {
        uint64_t now = monotonicMs();
        watchUpgrade(now);  // a handover that is taken ends the process here
        if (process.reloadRequested) {
            process.reloadRequested = 0;
            askReload(reloads);
        }
        if (takeReload(reloads, now)) {
            notifyReloading();
            notifyReloaded(reloadServer());
        }
        // A merged reload is done at the end of its second, not up to a wait later.
        int64_t dueMs = reloadDueInMs(reloads, now);
        waitMs = dueMs >= 0 && dueMs < WAIT_TIMEOUT_MS ? int(dueMs) : WAIT_TIMEOUT_MS;
    }
    if (process.discoverySocket >= 0) unwatchDescriptor(process.discoverySocket);
    closeLoop();
    return turn >= 0;
}
