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

// Returned for a chunk that the connection's upload took: it weighs a fixed part.
constexpr size_t CHUNK_TAKEN = SIZE_MAX;
// Routes a line that scanLine has passed by its type: the document is built only for
// the handlers that read more than the type, so ping, chunks and the gate's refusals
// decode nothing. Returns the bytes of room list the reply carried (hello, list and
// leave send it), which the line's weight includes, or CHUNK_TAKEN.
size_t dispatchLine(int index, std::string_view text, const LineScan& scan);

// ---- the figures (server/envelope.cpp calls; wiring/counting.cpp defines) ---------

// Counts an error reply by its code (nullptr: none) with the feature that owns it.
void countErrorSent(const char* code);

// ---- the turn (server/event_loop.cpp calls; wiring/turn.cpp defines) ---------------

// Deadline checks of every subsystem, run once per turn before the wait.
void runTimers(uint64_t now);
// What slot `index` asks for this turn (IoEvents), by its kind.
uint32_t slotWants(int index);
// Serves slot `index`, reported with `ready` (IoEvents), by its kind.
void serveSlot(int index, uint32_t ready);

// ---- a slot's life (server/accept.cpp and server/slots.cpp call; wiring/peers.cpp
// defines) ---------------------------------------------------------------------------

// Whether the newcomer on `fd` from `address` (network order; `text` its dotted form)
// gets a slot: the slot's index, or -1 when it was refused (banned, the server full,
// its address at its cap), told why and closed. May free a slot to make room.
int admitPeer(int fd, uint32_t address, const char* text);
// A slot was just filled (occupySlot): its greeting deadline starts.
void peerAccepted(int index);
// A slot is being disconnected: whatever the features hold for it goes first (its
// upload is abandoned, a linked pipe's partner closed, its room left).
void releasePeerState(int index);
