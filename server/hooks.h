// Every call the core makes outward, in one place. The loop and the wire (server/)
// know nothing of rooms, relays, uploads or bans: where they need them they call one
// of these, and the wiring (wiring/) defines it by calling into the features and the
// operator's tools. A new up-call from the core is declared here first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/line_scan.h"

// ---- a line (server/framing.cpp calls; wiring/dispatch.cpp defines) ----------------

// What one line came to, for the loop that framed it.
struct LineOutcome {
    size_t listBytes = 0;     // bytes of room list its reply carried (hello, list, a member's leave)
    bool chunkTaken = false;  // an upload took it as a chunk: it weighs a fixed part, not its bytes
    bool peerGone = false;    // the handler dropped the peer; nothing more of it is served
};
// Routes a line that scanLine has passed by its type: the document is built only for
// the handlers that read more than the type, so ping, chunks and the gate's refusals
// decode nothing.
LineOutcome dispatchLine(int index, std::string_view text, const LineScan& scan);

// ---- the figures (server/envelope.cpp calls; wiring/counting.cpp defines) ---------

// Counts an error reply by its code (nullptr: none) with the feature that owns it.
void countErrorSent(const char* code);

// ---- the turn (server/event_loop.cpp calls; wiring/turn.cpp defines) ---------------

// Deadline checks of every subsystem, run once per turn before the wait.
void runTimers(uint64_t now);
// What linked pipe end `index` asks for this turn (IoEvents). The loop serves the
// connections that speak lines, and pipe ends still waiting, itself.
uint32_t linkedPipeWants(int index);
// Serves linked pipe end `index`, reported with `ready` (IoEvents); the partner whose
// queue it fills or empties has its wants looked at again.
void serveLinkedPipe(int index, uint32_t ready);

// ---- a slot's life (server/accept.cpp and server/slots.cpp call; wiring/peers.cpp
// defines) ---------------------------------------------------------------------------

// Whether the newcomer on `fd` from `address` (network order; `text` its dotted form)
// gets a slot: the slot's index, or -1 when it was refused (banned, the server full,
// its address at its cap), told why and closed. May free a slot to make room.
int admitPeer(int fd, uint32_t address, const char* text);
// A slot was just filled (occupySlot): what the features keep for it starts empty and
// its greeting deadline starts.
void peerAccepted(int index);
// A slot is being disconnected: whatever the features hold for it goes first (its
// upload is abandoned, a linked pipe's partner closed, its room left), and what they
// keep for it is emptied.
void releasePeerState(int index);
// Whether a feature still names a former occupant by `serial` (a pipe end's owner or
// partner), so that nextSerial (server/serial.h) does not give it out again.
bool serialReferenced(int32_t serial);
