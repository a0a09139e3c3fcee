// Client slots: the fixed table of connections and each one's life in it, from being
// filled at the accept to the disconnect. Accepting is server/accept.*, a slot's
// output queue server/slot_output.*, the text helpers server/text.*.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/output_queue.h"

constexpr int MAX_SLOTS = 160;
constexpr int MAX_LINE = 8192;

enum SlotKind : int32_t {
    KIND_SIGNALING = 0,     // speaks the line protocol
    KIND_PIPE_WAITING = 1,  // joiner's pipe end waiting for the host's end; input dropped
    KIND_PIPE_LINKED = 2,   // pipe end linked to its partner; bytes carried raw
};

struct ClientSlot {
    bool inUse = false;                                     // holds a connection
    int fd = -1;                                            // the connection's socket
    char name[32] = {};                                     // player name from hello
    char address[64] = {};                                  // peer IPv4 address text
    bool saidHello = false;                                 // hello was accepted
    int32_t serial = 0;                                     // tells occupants apart
    char lineBuffer[MAX_LINE];                              // unterminated input tail
    uint32_t lineLength = 0;                                // bytes held in lineBuffer
    bool linesHeld = false;                                 // lineBuffer holds complete lines
    SlotKind kind = KIND_SIGNALING;                         // line protocol or pipe end
    OutputQueue output;                                     // what the socket has not taken yet
    bool sendFailed = false;                                // finished: write nothing, drop it
    int64_t connectedAt = 0;                                // wall-clock seconds of the accept
    bool notReading = false;                                // finished because it does not read
    uint64_t acceptedMs = 0;                                // monotonic time of the accept
    uint64_t lastHeardMs = 0;                               // monotonic time of its latest bytes
    bool connectionLineHeld = false;                        // loopback: its line waits for its first word
    bool healthCheck = false;                               // a health check: no console lines of its own
};

extern ClientSlot slots[MAX_SLOTS];
extern int32_t connectionCounter;

// Fills a free slot with a connection just accepted: reset, in use with the next
// serial, its descriptor (-1 for none) and the peer's address, its greeting deadline
// started (peerAccepted, server/hooks.h). The in-process tests fill slots through it
// as well.
ClientSlot& occupySlot(int index, int fd, const char* address);
// The free slot with the lowest index, or -1.
int findFreeSlot();
// Releases the peer's state elsewhere (releasePeerState, server/hooks.h), sends what
// its queue holds once, closes and resets the slot.
void disconnectSlot(int index);
void resetSlot(ClientSlot& slot);

// Disconnects every finished slot (a failed socket, or a peer that is not reading).
// Called at the safe points of the loop, never while a handler walks members or slots.
void reapFailedSlots();
// Set with every slot marked finished, so that reapFailedSlots looks only then.
extern bool slotsToReap;
inline void markSendFailed(ClientSlot& slot) {
    slot.sendFailed = true;
    slotsToReap = true;
}

// True while slot `index` still holds the connection that had `serial`: a reference
// to a slot that may be reused is an index and the serial it had then.
bool sameOccupant(int index, int32_t serial);

// A pipe end of either kind, as opposed to a connection that speaks the protocol.
bool isPipeEnd(SlotKind kind);
