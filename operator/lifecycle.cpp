// Drain, the stop line and the info reply.
//
// Sections:
//   rules     the drain's deadline and end, the texts, the replies (pure)
//   server    the state, the signal, the per-turn watch, the refusals, the commands
#include "operator/lifecycle.h"

#include <cstring>
#include <ctime>
#include <memory>

#include <nlohmann/json.hpp>

#include "rooms/room_table.h"
#include "server/config.h"
#include "server/console.h"
#include "server/envelope.h"
#include "server/slots.h"
#include "server/snapshot.h"
#include "uploads/active_upload.h"
#include "uploads/log_store.h"

#ifndef QORN_VERSION
#define QORN_VERSION "unknown"
#endif

namespace {

// Only a count of exactly 1 takes the singular, so the texts read "1 upload" but "0 uploads".
std::string counted(int count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

// ---- rules -------------------------------------------------------------------------

Drain beginDrain(int64_t seconds, uint64_t now) {
    // Clamped before the cast below, where a negative value would turn into a huge unsigned one.
    // With 600 seconds at now = 5000 the deadline is 605000.
    if (seconds < 0) seconds = 0;
    if (seconds > DRAIN_MAX_SECONDS) seconds = DRAIN_MAX_SECONDS;
    return Drain{true, now + uint64_t(seconds) * 1000};
}

bool drainWorkDone(const DrainWork& work) { return work.relayRooms <= 0 && work.uploads <= 0; }

bool relayRoomHoldsDrain(uint64_t carriedMs, uint64_t now) {
    // The first test covers a carried time ahead of `now`, where the unsigned subtraction would
    // wrap and make a busy room look idle. A room that last carried at 100000 holds the drain
    // through 159999 and lets go at 160000.
    return now < carriedMs || now - carriedMs < DRAIN_RELAY_IDLE_MS;
}

// A drain that never began has deadline 0, so without the `active` test its time would already be
// up.
bool drainTimeUp(const Drain& drain, uint64_t now) { return drain.active && now >= drain.deadlineMs; }

int64_t drainSecondsLeft(const Drain& drain, uint64_t now) {
    // Returning here also keeps the subtraction below from wrapping.
    if (!drain.active || now >= drain.deadlineMs) return 0;
    // Adding 999 rounds up: 1 ms left gives 1, 1000 ms gives 1 and 1001 ms gives 2.
    return int64_t((drain.deadlineMs - now + 999) / 1000);
}

bool drainSecondsOf(const json& request, int64_t& seconds) {
    if (!request.is_object() || !request.contains("seconds")) {
        seconds = DRAIN_DEFAULT_SECONDS;
        return true;
    }
    auto value = integerMember(request, "seconds");
    // Refused rather than clamped as in beginDrain, so the seconds logged and replied are the ones
    // the deadline was made from. On failure `seconds` is left as it was.
    if (!value || *value < 0 || *value > DRAIN_MAX_SECONDS) return false;
    seconds = *value;
    return true;
}

std::string drainLine(const std::string& source, const DrainWork& work, int64_t seconds) {
    // The "60 s" in this text is written out, so it has to change together with
    // DRAIN_RELAY_IDLE_MS.
    return "draining (" + source +
           "): new players, new rooms and new uploads are refused; stopping once every relay room has been idle "
           "for 60 s and no upload is in progress (now " +
           counted(work.relayRooms, "relay room", "relay rooms") + ", " + counted(work.uploads, "upload", "uploads") +
           "), at the latest in " + std::to_string(seconds) + " s";
}

std::string stopLine(const std::string& cause, int players, int rooms, int uploads) {
    return "stopping (" + cause + "): " + counted(players, "player", "players") + ", " +
           counted(rooms, "room", "rooms") + ", " + counted(uploads, "upload", "uploads") + " in progress";
}

std::string stopCause(int signal, const char* drainEnd) {
    // A signal takes precedence: if one is recorded, it is named even when a drain had also ended.
    if (signal != 0) return "signal " + std::to_string(signal);
    if (drainEnd) return drainEnd;
    return "the wait for network events failed";
}

json drainReply(const DrainWork& work, int64_t seconds) {
    return json{{"t", "drain"}, {"seconds", seconds}, {"relayRooms", work.relayRooms}, {"uploads", work.uploads}};
}

json infoReply(const ServerFigures& figures, const Drain& drain, const DrainWork& work, uint64_t now) {
    json state = {{"active", drain.active}};
    // These three members exist only during a drain, so a reader of the reply has to look at
    // "active" first.
    if (drain.active) {
        state["left"] = drainSecondsLeft(drain, now);
        state["relayRooms"] = work.relayRooms;
        state["uploads"] = work.uploads;
    }
    // A quota of 0 means no byte limit and is sent as null, so that it can't be read as a store
    // with no room.
    json store = {{"uploads", figures.storedUploads},
                  {"maxUploads", figures.maxUploads},
                  {"bytes", figures.storedBytes},
                  {"quotaBytes", figures.quotaBytes == 0 ? json(nullptr) : json(figures.quotaBytes)},
                  {"writable", figures.storeWritable}};
    return json{{"t", "info"},
                {"version", QORN_VERSION},
                {"started", figures.startedAt},
                {"uptime", figures.uptimeSeconds},
                {"players", figures.players},
                {"rooms", figures.rooms},
                {"relay", {{"max", figures.relayMax}, {"used", figures.relayRooms}}},
                {"uploads", figures.uploads},
                {"store", store},
                {"bans", figures.bans},
                {"drain", state}};
}

// ---- server ------------------------------------------------------------------------

LifecycleState lifecycle;

namespace {

// Taken when the program is loaded, before start-up has done anything; an upgraded
// process takes the service's from the one it took over from.
uint64_t startedMs = monotonicMs();
int64_t startedAt = wallNow();

// The texts assigned in watchDrain must match DRAIN_END_TEXTS, because saveLifecycle recognises
// the ending by comparing strings.
const char* drainEnd = nullptr;  // how the drain ended, for the stop line; nullptr while it runs

// While draining: each relay room's bytes when last looked at, and when they last
// changed (the drain's start at first). Rooms are not made while draining, so an
// index holds the same room, or none, until the drain ends.
uint64_t relaySeenBytes[MAX_ROOMS];
uint64_t relayCarriedMs[MAX_ROOMS];

void startRelayWatch(uint64_t now) {
    for (int i = 0; i < MAX_ROOMS; ++i) {
        relaySeenBytes[i] = rooms[i].relayedBytes;
        // Every room starts as if it had just carried a byte, so even one long idle holds a new
        // drain for its first 60 s.
        relayCarriedMs[i] = now;
    }
}

// The relay rooms that still hold the drain; outside a drain, every relay room.
int busyRelayRooms(uint64_t now) {
    int count = 0;
    for (int i = 0; i < MAX_ROOMS; ++i) {
        const Room& room = rooms[i];
        if (!room.inUse || room.transport != TRANSPORT_RELAY) continue;
        if (!lifecycle.drain.active) {
            ++count;
            continue;
        }
        // Looking is also what updates the watch: the time stored is when a change was noticed,
        // not when the byte passed. Every caller of currentWork therefore advances it, the info
        // reply included.
        if (room.relayedBytes != relaySeenBytes[i]) {
            relaySeenBytes[i] = room.relayedBytes;
            relayCarriedMs[i] = now;
        }
        count += relayRoomHoldsDrain(relayCarriedMs[i], now);
    }
    return count;
}

DrainWork currentWork(uint64_t now) {
    return DrainWork{busyRelayRooms(now), uploadsInProgress().uploads};
}

int countPlayers() {
    int count = 0;
    // Relay pipe ends and connections that have not greeted yet are left out.
    for (const ClientSlot& slot : slots) count += slot.inUse && slot.saidHello && slot.kind == KIND_SIGNALING;
    return count;
}

int countRooms() {
    int count = 0;
    for (const Room& room : rooms) count += room.inUse;
    return count;
}

// A later request sets the deadline anew, so an operator can shorten a drain as well
// as lengthen it.
DrainWork startDrain(const std::string& source, int64_t seconds, uint64_t now) {
    // Tested before `lifecycle.drain` is replaced, since that sets `active`. A repeated request
    // keeps the idle times gathered so far; restarting them would let each repeat give idle rooms
    // another 60 s.
    if (!lifecycle.drain.active) startRelayWatch(now);
    lifecycle.drain = beginDrain(seconds, now);
    DrainWork work = currentWork(now);
    logLine("%s", drainLine(source, work, seconds).c_str());
    return work;
}

}  // namespace

// Runs as a signal handler, so it only sets a flag; logging and building strings are not allowed
// there. watchDrain does the work on the loop's next turn.
void requestDrain(int) { lifecycle.drainSignalled = 1; }

DrainWork drainWork(uint64_t now) { return currentWork(now); }

int64_t drainDeadline(uint64_t now) {
    // The deadline is monotonic and means nothing as a date, so the seconds left are added to the
    // wall clock. Once the deadline has passed this gives the current second, not 0.
    return lifecycle.drain.active ? wallNow() + drainSecondsLeft(lifecycle.drain, now) : 0;
}

void watchDrain(uint64_t now) {
    if (lifecycle.drainSignalled) {
        // Cleared before the drain starts, so a signal that arrives from here on is kept for the
        // next turn. Several signals before one turn count as one, and a signal during a drain
        // sets its deadline anew.
        lifecycle.drainSignalled = 0;
        startDrain("signal " + std::to_string(SIGUSR1), DRAIN_DEFAULT_SECONDS, now);
    }
    // Once a stop is requested, the recorded ending is no longer changed.
    if (!lifecycle.drain.active || process.stopRequested) return;
    // Two table walks a turn, and only while draining.
    if (drainWorkDone(currentWork(now))) {
        // Finished work is tested before the deadline, so a drain that meets both on one turn is
        // reported as drained. With nothing to wait for, it ends on the turn it began.
        drainEnd = "drained";
    } else if (drainTimeUp(lifecycle.drain, now)) {
        drainEnd = "drain time is up";
    } else {
        return;
    }
    process.stopRequested = 1;
}

bool refuseWhileDraining(int index, bool closeAfter) {
    if (!lifecycle.drain.active) return false;
    // Sent before the disconnect, which ends the connection it goes out on. A caller that gets
    // true must drop the request.
    sendError(index, DRAINING_TEXT);
    if (closeAfter) disconnectSlot(index);
    return true;
}

void printStopLine() {
    logLine("%s", stopLine(stopCause(lifecycle.stopSignal, drainEnd), countPlayers(), countRooms(),
                           uploadsInProgress().uploads)
                      .c_str());
}

json drainCommand(const json& request) {
    int64_t seconds = 0;
    // Checked before anything changes, so a bad request leaves a running drain and its deadline
    // alone. 0 is accepted: the deadline is then now, and the next watchDrain requests the stop
    // whatever still runs.
    if (!drainSecondsOf(request, seconds))
        return json{{"t", "error"},
                    {"msg", "drain \"seconds\" must be a whole number from 0 to " + std::to_string(DRAIN_MAX_SECONDS)}};
    return drainReply(startDrain("admin", seconds, monotonicMs()), seconds);
}

json infoCommand(int bansInForce) {
    uint64_t now = monotonicMs();
    ServerFigures figures;
    figures.startedAt = startedAt;
    figures.uptimeSeconds = (now - startedMs) / 1000;
    figures.players = countPlayers();
    figures.rooms = countRooms();
    // Counts relay rooms whether idle or not, so during a drain it can exceed the "relayRooms" of
    // the drain state, which leaves idle ones out.
    figures.relayRooms = countRelayRooms();
    figures.relayMax = config.relayRooms;
    figures.uploads = uploadsInProgress().uploads;
    figures.storedUploads = logStore.uploadCount;
    figures.maxUploads = MAX_STORED_UPLOADS;
    figures.storedBytes = logStore.uploadBytes;
    figures.quotaBytes = storeQuotaBytes(config.logsMaxMb);
    figures.bans = bansInForce;
    figures.storeWritable = storeWritable();
    return infoReply(figures, lifecycle.drain, currentWork(now), now);
}

// ---- the snapshot ------------------------------------------------------------------

namespace {

// How the drain ended, as a number: the texts are this binary's own.
enum DrainEnd : int32_t { END_NONE = 0, END_DRAINED = 1, END_TIME_UP = 2 };
// Indexed by DrainEnd, so the order of the two must agree.
const char* const DRAIN_END_TEXTS[] = {nullptr, "drained", "drain time is up"};

struct LifecycleRecord {
    Drain drain;
    int32_t drainSignalled = 0;
    int32_t end = END_NONE;
    uint64_t seenBytes[MAX_ROOMS] = {};
    uint64_t carriedMs[MAX_ROOMS] = {};
    uint64_t startedMs = 0;
    int64_t startedAt = 0;
};

// Saving and staging both go through this one function, so the fields are written and read in the
// same order.
template <class IO>
void visitLifecycle(IO& io, LifecycleRecord& r) {
    io(r.drain.active);
    io(r.drain.deadlineMs);
    io.within(r.drainSignalled, int32_t(0), int32_t(1));
    // commitLifecycle uses this value as an index into DRAIN_END_TEXTS, which has entries 0 to 2
    // only.
    io.within(r.end, int32_t(END_NONE), int32_t(END_TIME_UP));
    for (uint64_t& bytes : r.seenBytes) io(bytes);
    for (uint64_t& at : r.carriedMs) io(at);
    io(r.startedMs);
    io(r.startedAt);
}

// Holds what was read until commit or discard; the live state is untouched in between.
std::unique_ptr<LifecycleRecord> stagedLifecycle;

}  // namespace

void saveLifecycle(SnapshotWriter& io) {
    LifecycleRecord r;
    r.drain = lifecycle.drain;
    r.drainSignalled = lifecycle.drainSignalled ? 1 : 0;
    r.end = drainEnd == nullptr                              ? END_NONE
            : strcmp(drainEnd, DRAIN_END_TEXTS[END_DRAINED]) == 0 ? END_DRAINED
                                                                  : END_TIME_UP;
    for (int i = 0; i < MAX_ROOMS; ++i) {
        r.seenBytes[i] = relaySeenBytes[i];
        r.carriedMs[i] = relayCarriedMs[i];
    }
    r.startedMs = startedMs;
    r.startedAt = startedAt;
    visitLifecycle(io, r);
}

void stageLifecycle(SnapshotReader& io) {
    stagedLifecycle = std::make_unique<LifecycleRecord>();
    visitLifecycle(io, *stagedLifecycle);
}

void commitLifecycle() {
    // stageLifecycle must have run first, as the staged record is used without a test.
    const LifecycleRecord& r = *stagedLifecycle;
    lifecycle.drain = r.drain;
    // Only ever raises the flag, so a SIGUSR1 this process received before the commit stays
    // pending.
    if (r.drainSignalled) lifecycle.drainSignalled = 1;
    drainEnd = DRAIN_END_TEXTS[r.end];
    for (int i = 0; i < MAX_ROOMS; ++i) {
        relaySeenBytes[i] = r.seenBytes[i];
        // Carried times, the deadline and `startedMs` are taken over unconverted, so they hold
        // only against the same monotonic clock.
        relayCarriedMs[i] = r.carriedMs[i];
    }
    startedMs = r.startedMs;
    startedAt = r.startedAt;
    stagedLifecycle.reset();
}

void discardLifecycle() { stagedLifecycle.reset(); }
