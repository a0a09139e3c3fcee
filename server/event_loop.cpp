// The single readiness loop, one turn at a time:
//
//   clock     monotonicMs as the turn begins (turnClockMs)
//   timers    runTimers: every subsystem's deadline checks (plain functions over
//             deadline fields), then the slots they finished are dropped
//   wait      epoll_wait of at most WAIT_TIMEOUT_MS, after each slot's wanted events
//             are brought up to date
//   serve     each ready descriptor once, in three passes: linked relay pipe ends
//             first, then every other descriptor through the handler it was watched
//             with, then the lobby (every other slot, by its kind: serveSlot), in
//             the order its slots became due and only for LOBBY_SLICE_US. A
//             relayed game's bytes so wait at most one slice of lobby work, however
//             busy the lobby; lobby connections the slice did not reach keep their
//             place ahead of those reported since, and those whose held lines are
//             ready (server/framing.cpp) join behind; the next turn then does not
//             wait. Each connection's replies go in one write when it is served.
//
// The loop serves the connections that speak lines itself; a linked pipe end's wants
// and service, and the timers, are the wiring's (server/hooks.h, defined in
// wiring/turn.cpp). Lines are framed and decoded in server/framing.cpp, linked pipe
// ends served in connectivity/relay.cpp,
// probe sockets judged in connectivity/probe.cpp. Every socket is non-blocking and every write queues what
// the kernel does not take, so no step ever waits on a peer.
#include "server/event_loop.h"

#include <cerrno>
#include <ctime>
#include <vector>

#include "server/accept.h"
#include "server/config.h"
#include "server/console.h"
#include "server/core_snapshot.h"
#include "server/envelope.h"
#include "server/framing.h"
#include "server/hooks.h"
#include "server/poller.h"
#include "server/request_budget.h"
#include "server/slot_output.h"
#include "server/slots.h"

namespace {

// Lobby work in one turn. A list of 34 KB costs some 50 to 100 us to write to a
// loopback peer (the kernel's share included), a ping a few, so a slice is a handful
// of lists or a few hundred pings; the slot being served when it runs out finishes
// its LINES_PER_TURN first.
constexpr uint64_t LOBBY_SLICE_US = 500;

uint64_t monotonicUs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
}

// The turn's clock (turnClockMs); 0 outside a turn.
uint64_t turnNowMs = 0;

// ---- slots ---------------------------------------------------------------------

// What epoll holds for each slot: the occupant's serial (0 when nothing) and wants.
// A closed descriptor leaves epoll by itself, so a new occupant is simply added.
int32_t registeredSerial[MAX_SLOTS];
uint32_t registeredWants[MAX_SLOTS];

// The slots whose wants may have changed since the last wait, each listed once: those
// served, filled, or whose output started or stopped waiting. What changes with time
// alone (a request budget repaid, a relay's budget refilled, a timer's work) is found
// by a look at the whole table once per millisecond.
int changedSlots[MAX_SLOTS];
int changedCount = 0;
bool changedListed[MAX_SLOTS];

uint32_t slotWants(int index);

// epoll_ctl runs only for a slot whose wants changed: a turn over idle connections
// makes no system call.
void watchSlot(int i) {
    const ClientSlot& slot = slots[i];
    if (!slot.inUse) {
        registeredSerial[i] = 0;
        return;
    }
    uint32_t wants = slotWants(i);
    bool same = registeredSerial[i] != 0 && registeredSerial[i] == slot.serial;
    if (same && registeredWants[i] == wants) return;
    bool done = pollControl(same, slot.fd, wants, slotToken(uint32_t(slot.serial), i));
    registeredSerial[i] = done ? slot.serial : 0;
    registeredWants[i] = wants;
}

void watchSlots(bool wholeTable) {
    for (int n = 0; n < changedCount; ++n) changedListed[changedSlots[n]] = false;
    if (wholeTable) {
        for (int i = 0; i < MAX_SLOTS; ++i) watchSlot(i);
    } else {
        for (int n = 0; n < changedCount; ++n) watchSlot(changedSlots[n]);
    }
    changedCount = 0;
}

void acceptReady(int, uint32_t, intptr_t) {
    // One accept and one datagram per turn: a flood of either cannot starve the
    // connections already served.
    acceptConnection();
}

// ---- serving a slot by its kind ------------------------------------------------------

// What slot `index` asks for this turn (IoEvents).
uint32_t slotWants(int index) {
    const ClientSlot& slot = slots[index];
    switch (slot.kind) {
    case KIND_SIGNALING:
        // Read while its replies go out; while some wait, only writability; while its
        // request budget is spent, nothing (a hang-up or an error is still told). A
        // connection in debt so costs two epoll_ctl calls per refill.
        if (pendingSize(slot) > 0) return IO_WRITE;
        return requestBudgetSpent(index, turnClockMs()) ? 0u : uint32_t(IO_READ);
    case KIND_PIPE_WAITING:
        return uint32_t(IO_READ) | (pendingSize(slot) > 0 ? uint32_t(IO_WRITE) : 0u);
    case KIND_PIPE_LINKED:
        return linkedPipeWants(index);
    }
    return IO_READ;
}

// Serves slot `index`, reported with `ready` (IoEvents): a connection that speaks
// lines, or a waiting pipe end (whose bytes are dropped), here; a linked pipe end by
// the relay.
void serveSlot(int index, uint32_t ready) {
    ClientSlot& slot = slots[index];
    const int32_t serial = slot.serial;
    switch (slot.kind) {
    case KIND_SIGNALING:
    case KIND_PIPE_WAITING:
        if (ready & IO_WRITE) {
            flushOutput(index);
            resumeLines(index);
            // Lines still held are this turn's share: the socket is read on a later one.
            if (!slot.inUse || slot.serial != serial || slot.sendFailed || slot.linesHeld) break;
        }
        if (pendingSize(slot) > 0 || (slot.kind == KIND_SIGNALING && requestBudgetSpent(index, turnClockMs()))) {
            // Not read while replies wait or the budget is spent; a peer that reset
            // its connection goes now.
            if (ready & (IO_HANGUP | IO_ERROR)) disconnectSlot(index);
        } else if (ready & (IO_READ | IO_HANGUP | IO_ERROR)) {
            readConnection(index);
        }
        break;
    case KIND_PIPE_LINKED:
        serveLinkedPipe(index, ready);
        break;
    }
}

// After a slot's service: its wants are looked at before the next wait, and its
// replies go in one write.
void slotServed(int index) {
    slotWantsChanged(index);
    writeGatheredOutput(turnClockMs());
}

void serveToken(uint64_t token, uint32_t ready) {
    if (isSlotToken(token)) {
        const int index = tokenIndex(token);
        if (index >= MAX_SLOTS || !slots[index].inUse || uint32_t(slots[index].serial) != tokenStamp(token)) return;
        serveSlot(index, ready);
        slotServed(index);
    } else if (!serveWatch(token, ready)) {
        return;  // a watch gone since the wait, or no token of this server
    } else {
        writeGatheredOutput(turnClockMs());
    }
    reapFailedSlots();
}

// ---- the lobby's share of a turn ----------------------------------------------------

// Sets of slots, one bit each: a pass visits only the members, in index order from
// any slot, so its cost follows the ready connections rather than the table.
constexpr int SET_WORDS = (MAX_SLOTS + 63) / 64;
struct SlotSet {
    uint64_t words[SET_WORDS] = {};
    void add(int i) { words[i / 64] |= 1ull << (i % 64); }
    void remove(int i) { words[i / 64] &= ~(1ull << (i % 64)); }
    // The first member at or after `from`, wrapping round; -1 when none.
    int next(int from) const {
        for (int n = 0; n <= SET_WORDS; ++n) {
            const int word = (from / 64 + n) % SET_WORDS;
            uint64_t bits = words[word];
            if (n == 0) bits &= ~0ull << (from % 64);
            if (bits) return word * 64 + __builtin_ctzll(bits);
        }
        return -1;
    }
};

// What the waits reported for each lobby slot, and the occupant it was about.
uint32_t lobbyReady[MAX_SLOTS];
int32_t lobbySerial[MAX_SLOTS];
SlotSet heldSet;  // slots whose last service left complete lines held
// The lobby slots due, in the order they became due: the wait's own order (which
// keeps a client's replies together, so its process is woken once for them), those
// a slice did not reach ahead of those reported since. Each slot is in it once.
int dueQueue[MAX_SLOTS];
int dueHead = 0;
int dueCount = 0;
bool queued[MAX_SLOTS];
// The last slice ran out with slots still to serve, or left held lines ready.
bool lobbyBehind = false;
// The millisecond of the last look at every slot's wants.
uint64_t lastWholeLookMs = UINT64_MAX;
// The due order came with a snapshot (commitLobbyOrder): the loop that opens next keeps it.
bool lobbyCarried = false;

void enqueueDue(int index) {
    if (queued[index]) return;
    queued[index] = true;
    dueQueue[(dueHead + dueCount++) % MAX_SLOTS] = index;
}

int dequeueDue() {
    const int index = dueQueue[dueHead];
    dueHead = (dueHead + 1) % MAX_SLOTS;
    --dueCount;
    queued[index] = false;
    return index;
}

bool lobbySlotDue(int index, uint64_t nowMs) {
    const ClientSlot& slot = slots[index];
    if (!slot.inUse) return false;
    return (lobbyReady[index] != 0 && lobbySerial[index] == slot.serial) || heldLinesReady(index, nowMs);
}

void noteHeldLines(int index) {
    if (slots[index].inUse && slots[index].linesHeld) {
        heldSet.add(index);
    } else {
        heldSet.remove(index);
    }
}

// Slots whose held lines may go on join the queue behind those reported.
void enqueueHeldLines(uint64_t nowMs) {
    SlotSet held = heldSet;
    for (int i = held.next(0); i >= 0; i = held.next(i)) {
        held.remove(i);
        if (!slots[i].inUse || !slots[i].linesHeld) {
            heldSet.remove(i);
        } else if (heldLinesReady(i, nowMs)) {
            enqueueDue(i);
        }
    }
}

// Serves the lobby slots that were due when the pass began, oldest first, until the
// slice is spent; the rest keep their place for the next turn.
void serveLobby() {
    const uint64_t sliceStart = monotonicUs();
    const uint64_t sliceEnd = sliceStart + LOBBY_SLICE_US;
    uint64_t nowMs = turnNowMs = sliceStart / 1000;
    enqueueHeldLines(nowMs);
    int served = 0;
    for (int left = dueCount; left > 0 && dueCount > 0; --left) {
        const int i = dueQueue[dueHead];
        if (!lobbySlotDue(i, nowMs)) {
            dequeueDue();
            lobbyReady[i] = 0;
            continue;
        }
        const uint64_t nowUs = served > 0 ? monotonicUs() : sliceStart;
        nowMs = turnNowMs = nowUs / 1000;
        if (nowUs >= sliceEnd) break;
        dequeueDue();
        const uint32_t ready = lobbySerial[i] == slots[i].serial ? lobbyReady[i] : 0;
        lobbyReady[i] = 0;
        ++served;
        if (ready != 0) {
            serveSlot(i, ready);
        } else {
            resumeLines(i);
        }
        noteHeldLines(i);
        slotServed(i);
        reapFailedSlots();
    }
    lobbyBehind = dueCount > 0;
    SlotSet held = heldSet;
    for (int i = held.next(0); i >= 0 && !lobbyBehind; i = held.next(i)) {
        held.remove(i);
        lobbyBehind = heldLinesReady(i, nowMs);
    }
}

bool isRelayToken(uint64_t token) {
    if (!isSlotToken(token)) return false;
    const int index = tokenIndex(token);
    return index < MAX_SLOTS && slots[index].inUse && slots[index].kind == KIND_PIPE_LINKED;
}

void reportWaitFailure() { logLine("!! select failed (error %d)", errno); }

}  // namespace

void slotWantsChanged(int index) {
    if (index < 0 || index >= MAX_SLOTS || changedListed[index]) return;
    changedListed[index] = true;
    changedSlots[changedCount++] = index;
}

// ---- the loop ------------------------------------------------------------------------

bool openLoop() {
    if (!openPoller()) {
        reportWaitFailure();
        return false;
    }
    // Every slot in use is registered by the first turn's look at the whole table.
    for (int i = 0; i < MAX_SLOTS; ++i) registeredSerial[i] = 0;
    lastWholeLookMs = UINT64_MAX;
    if (!lobbyCarried) {
        for (bool& entry : queued) entry = false;
        dueHead = dueCount = 0;
    }
    lobbyCarried = false;
    if (process.listenSocket >= 0)
        watchDescriptor(process.listenSocket, listenerPaused(process.listenSocket) ? 0u : uint32_t(IO_READ),
                        acceptReady, 0);
    return true;
}

int runTurn(int waitMs) {
    const uint64_t now = turnNowMs = monotonicMs();
    // Replies made in this turn go out once per connection (server/slot_output.h).
    gatherOutput(true);
    runTimers(now);
    writeGatheredOutput(now);
    watchSlots(now != lastWholeLookMs);
    lastWholeLookMs = now;
    // Lobby work left over does not wait; a budget in debt waits no longer than its refill.
    const int refill = requestBudgetWaitMs(now);
    if (lobbyBehind) waitMs = 0;
    if (refill >= 0 && refill < waitMs) waitMs = refill;
    PollReport reports[MAX_EVENTS];
    int ready = waitForReady(reports, waitMs);
    if (ready > 0) turnNowMs = monotonicMs();
    if (ready < 0) {
        gatherOutput(false);
        turnNowMs = 0;
        if (errno == EINTR) return 0;  // a signal: the caller looks at the stop flag
        reportWaitFailure();
        return -1;
    }
    // Relayed games first; then the other descriptors (one accept, one datagram, the
    // admin socket, scrapers, probes); the lobby's slots are noted for its slice.
    for (int e = 0; e < ready; ++e) {
        if (isRelayToken(reports[e].token)) serveToken(reports[e].token, reports[e].ready);
    }
    for (int e = 0; e < ready; ++e) {
        const uint64_t token = reports[e].token;
        if (!isSlotToken(token)) {
            serveToken(token, reports[e].ready);
        } else if (!isRelayToken(token) && tokenIndex(token) < MAX_SLOTS) {
            const int index = tokenIndex(token);
            if (lobbySerial[index] != int32_t(tokenStamp(token))) lobbyReady[index] = 0;  // about a former occupant
            lobbyReady[index] |= reports[e].ready;
            lobbySerial[index] = int32_t(tokenStamp(token));
            enqueueDue(index);
        }
    }
    serveLobby();
    gatherOutput(false);
    turnNowMs = 0;
    // Lobby work left over counts as readiness, so that a caller turning until nothing
    // is ready (the fuzz harness) does not stop short of held lines.
    return ready + (lobbyBehind ? 1 : 0);
}

void closeLoop() {
    if (process.listenSocket >= 0) unwatchDescriptor(process.listenSocket);
    closePoller();
}

uint64_t turnClockMs() { return turnNowMs != 0 ? turnNowMs : monotonicMs(); }

void serveWatchToken(uint64_t token, uint32_t ready) { serveToken(token, ready); }

// ---- the snapshot ------------------------------------------------------------------
// The lobby slots owed service, in the order they became due, with what the waits
// reported for them: the new process serves them first, as this one would have. The
// registrations, the changed list and the turn's clock are rebuilt by openLoop and the
// first turn's look at every slot.

namespace {

struct DueSlot {
    int32_t index = 0;
    uint32_t ready = 0;
    int32_t serial = 0;
};
struct LobbyOrder {
    std::vector<DueSlot> due;
    bool behind = false;
};
LobbyOrder stagedLobby;

template <class IO>
void visitLobby(IO& io, LobbyOrder& lobby) {
    io.list(lobby.due, MAX_SLOTS, [](IO& inner, DueSlot& slot) {
        inner.within(slot.index, int32_t(0), int32_t(MAX_SLOTS - 1));
        inner.within(slot.ready, 0u, uint32_t(IO_READ | IO_WRITE | IO_HANGUP | IO_ERROR));
        inner(slot.serial);
    });
    io(lobby.behind);
}

}  // namespace

void saveLobbyOrder(SnapshotWriter& io) {
    LobbyOrder lobby;
    for (int n = 0; n < dueCount; ++n) {
        const int index = dueQueue[(dueHead + n) % MAX_SLOTS];
        lobby.due.push_back({int32_t(index), lobbyReady[index], lobbySerial[index]});
    }
    lobby.behind = lobbyBehind;
    visitLobby(io, lobby);
}

void stageLobbyOrder(SnapshotReader& io) {
    stagedLobby = LobbyOrder{};
    visitLobby(io, stagedLobby);
    bool seen[MAX_SLOTS] = {};
    for (const DueSlot& slot : stagedLobby.due) {
        if (!io.ok()) break;
        if (seen[slot.index]) io.fail("a slot due twice");
        seen[slot.index] = true;
    }
}

void commitLobbyOrder() {
    for (int i = 0; i < MAX_SLOTS; ++i) {
        queued[i] = false;
        lobbyReady[i] = 0;
        lobbySerial[i] = 0;
        noteHeldLines(i);  // from the slots, already in place
    }
    dueHead = dueCount = 0;
    for (const DueSlot& slot : stagedLobby.due) {
        lobbyReady[slot.index] = slot.ready;
        lobbySerial[slot.index] = slot.serial;
        enqueueDue(slot.index);
    }
    lobbyBehind = stagedLobby.behind;
    lastWholeLookMs = UINT64_MAX;
    lobbyCarried = true;
    stagedLobby = LobbyOrder{};
}

void discardLobbyOrder() { stagedLobby = LobbyOrder{}; }
