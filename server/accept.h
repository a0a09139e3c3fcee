// Accepting: the listener's connections into free slots, within the descriptors the
// process may hold, each new peer first admitted by the wiring (admitPeer,
// server/hooks.h); and the socket options every connection gets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/metrics.h"

// One accept (the loop calls it once per turn the listener is readable).
void acceptConnection();
// Raises the soft descriptor limit towards what the server can use, the slots' and
// watches' share plus `featureDescriptors` (what the features hold open at most, such
// as the probes), and keeps one spare descriptor, so that a connection can still be
// accepted and told the server is full when the limit is reached. Returns the console
// line to print, empty when none.
std::string prepareDescriptors(int featureDescriptors);
// Watches a listener again once its pause for lack of descriptors is over (loop timer).
void resumeAccepting(uint64_t now);
// Every listener's rule when accept fails with EMFILE or ENFILE: the spare descriptor
// takes the connection, which `refuse` answers and closes, or, with no spare, the
// listener is not watched for 250 ms; one console line in any 10 s for all of them.
void acceptShortOfDescriptors(int listener, void (*refuse)(int fd));
// A listener that is closed is never watched again by a pause's end.
void forgetListener(int listener);
// Whether `listener` is in a pause for lack of descriptors: a listener watched anew (by
// a process that took over from another) is watched for nothing until the pause ends.
bool listenerPaused(int listener);
// A newcomer that is not taken: told why in one write that never waits (`text` as
// its listener's clients read it: a line, an HTTP answer), then closed.
void refuseNewcomer(int fd, std::string_view text);
// A player's newcomer: counted under `why`, sent {"msg":text,"t":"error"}, closed.
void refusePlayer(int fd, Refusal why, const char* text);
constexpr const char* SERVER_FULL_TEXT = "the server is full";
constexpr const char* PER_ADDRESS_TEXT = "too many connections from your address";
// Tells a newcomer the server is full and closes it.
void refuseFull(int fd);

// ---- refusals on the console ----------------------------------------------------

// Newcomers refused are not a line each: one line in any 10 s says how many and why,
// "N connection(s) refused in the last 10 s: the server is full". The descriptor
// shortage keeps its own line, which counts every connection it refused, the last
// ones too once 10 s have passed.
enum NewcomerRefusal : int { NEWCOMER_FULL = 0, NEWCOMER_PER_ADDRESS = 1, NEWCOMER_BANNED = 2, NEWCOMER_REFUSALS = 3 };
constexpr uint64_t REFUSAL_LINE_MS = 10000;

struct RefusalTally {
    uint64_t seen[NEWCOMER_REFUSALS] = {};     // the totals already counted
    uint64_t pending[NEWCOMER_REFUSALS] = {};  // refused since the last line
    uint64_t firstMs = 0;                      // when the first of them was counted
};
// Counts what `totals` (ever refused, by reason) adds; true with `out` filled when a
// line is due: 10 s after the first refusal counted, or at once with `now`.
bool takeRefusals(RefusalTally& tally, const uint64_t (&totals)[NEWCOMER_REFUSALS], uint64_t nowMs, bool now,
                  uint64_t (&out)[NEWCOMER_REFUSALS]);
std::string refusalLine(const uint64_t (&counts)[NEWCOMER_REFUSALS]);
// From the timers, and at a stop with `now` true.
void reportRefusals(uint64_t nowMs, bool now = false);

// A connection from loopback is printed once it says something other than a health
// check's hello, or once it is CONNECTION_LINE_HOLD_MS old: a monitor that asks
// `qorn_client status` every 15 s, or only opens and closes the port, writes no
// console lines.
constexpr uint64_t CONNECTION_LINE_HOLD_MS = 50;
constexpr const char* HEALTH_CHECK_NAME = "qorn_client";  // the name qorn_client says hello with
void releaseConnectionLine(int index);  // prints the held line now, if one is held
void releaseHeldConnectionLines(uint64_t now);  // the timers: those held long enough

bool setNonBlocking(int fd);
