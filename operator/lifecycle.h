// The process's life as the operator sees it: drain (stop taking new work, end once
// the old work is done, for restarts and upgrades), the stop line, and the admin
// "info" reply. The state is one small record; the rules are pure functions with the
// clock passed in, and the calls the server's paths make come last.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

#include "server/json_name.h"

constexpr int64_t DRAIN_DEFAULT_SECONDS = 600;  // long enough for most relayed games to end
constexpr int64_t DRAIN_MAX_SECONDS = 86400;    // a longer drain is a forgotten one
constexpr const char* DRAINING_TEXT = "the server is restarting -- try again in a minute";
// A relay room that carried no byte for this long holds the drain no more: a player
// who keeps an idle room open cannot keep the server up to the deadline.
constexpr uint64_t DRAIN_RELAY_IDLE_MS = 60000;

struct Drain {
    bool active = false;      // newcomers refused; the server ends when the work does
    uint64_t deadlineMs = 0;  // monotonic: the server ends then whatever still runs
};

// What a drain waits for.
struct DrainWork {
    int32_t relayRooms = 0;  // rooms that use the relay and carried a byte lately
    int32_t uploads = 0;     // uploads in progress (one behind its pace is dropped)
};

// The figures the info reply reports.
struct ServerFigures {
    int64_t startedAt = 0;        // wall-clock seconds of the process start
    uint64_t uptimeSeconds = 0;   // since then, by the monotonic clock
    int32_t players = 0;          // connections that said hello
    int32_t rooms = 0;            // rooms in use
    int32_t relayRooms = 0;       // of them, rooms that use the relay
    int32_t relayMax = 0;         // --relay-rooms
    int32_t uploads = 0;          // uploads in progress
    int32_t storedUploads = 0;    // saved upload folders
    int32_t maxUploads = 0;       // folders the store may hold
    uint64_t storedBytes = 0;     // bytes of the saved uploads
    uint64_t quotaBytes = 0;      // --logs-max-mb in bytes; 0: no byte limit
    int32_t bans = 0;             // bans in force
    bool storeWritable = true;    // uploads can be written to the log folder
};

// ---- rules ----------------------------------------------------------------------

Drain beginDrain(int64_t seconds, uint64_t now);
bool drainWorkDone(const DrainWork& work);
// Whether a relay room that last carried a byte at `carriedMs` (or when the drain
// began, if later) still holds the drain at `now`.
bool relayRoomHoldsDrain(uint64_t carriedMs, uint64_t now);
bool drainTimeUp(const Drain& drain, uint64_t now);
// Whole seconds to the deadline, rounded up; 0 once it has passed.
int64_t drainSecondsLeft(const Drain& drain, uint64_t now);
// The seconds of an admin "drain" request: DRAIN_DEFAULT_SECONDS without "seconds",
// else a JSON integer from 0 to DRAIN_MAX_SECONDS; false for anything else.
bool drainSecondsOf(const json& request, int64_t& seconds);

// "draining (signal 10): ...", the console line of a drain that begins.
std::string drainLine(const std::string& source, const DrainWork& work, int64_t seconds);
// "stopping (signal 15): 12 players, 3 rooms, 1 upload in progress".
std::string stopLine(const std::string& cause, int players, int rooms, int uploads);
// The cause that the stop line names: the signal, else how the drain ended, else
// the failed wait.
std::string stopCause(int signal, const char* drainEnd);

json drainReply(const DrainWork& work, int64_t seconds);
json infoReply(const ServerFigures& figures, const Drain& drain, const DrainWork& work, uint64_t now);

// ---- the server's own state and the calls its paths make ------------------------

struct LifecycleState {
    Drain drain;
    volatile sig_atomic_t drainSignalled = 0;  // set by SIGUSR1
    volatile sig_atomic_t stopSignal = 0;      // the signal that asked for the stop; 0: none
};
extern LifecycleState lifecycle;

struct SnapshotReader;
struct SnapshotWriter;

void requestDrain(int signal);  // the SIGUSR1 handler
DrainWork drainWork(uint64_t now);  // what a drain waits for now
// The wall-clock second a drain ends at the latest; 0 while none runs.
int64_t drainDeadline(uint64_t now);
// Each turn: a signalled drain begins, and a drain whose work is done or whose time
// is up sets the stop flag, so that the loop returns and the stop is the orderly one.
void watchDrain(uint64_t now);
// Hello (`closeAfter`: the connection goes too), create and logbegin: true when the server
// drains and the peer was sent DRAINING_TEXT.
bool refuseWhileDraining(int index, bool closeAfter);
// Shutdown, before the peers are disconnected.
void printStopLine();

// The admin requests "drain" and "info"; the ban count is the admin socket's.
json drainCommand(const json& request);
json infoCommand(int bansInForce);

// The drain (its deadline, each relay room's bytes and last carried time, how it
// ended) and the service's start, so that uptime goes on across an upgrade, in a
// snapshot (server/snapshot.h).
void saveLifecycle(SnapshotWriter& io);
void stageLifecycle(SnapshotReader& io);
void commitLifecycle();
void discardLifecycle();
