// What connectivity keeps of each connection, in a table of its own indexed like the
// slots (server/slots.h): the game port and the addresses a peer reported, its probes
// and Steam dial-backs, its relay token, and for a pipe end its link. Emptied when the
// peer is released (releasePeerState, server/hooks.h) and when its slot is filled.
#pragma once

#include <cstdint>

#include "server/slots.h"

constexpr int MAX_LAN = 4;
constexpr uint16_t DEFAULT_GAME_PORT = 27600;

// Result of the last reachability probe of the peer's game port; the number is what
// members read as "hreach".
enum ReachState : int32_t {
    REACH_UNKNOWN = 0,  // not probed yet
    REACH_OPEN = 1,     // the probe connected
    REACH_CLOSED = 2,   // every attempt failed
};

struct NetPeer {
    uint16_t gamePort = DEFAULT_GAME_PORT;  // where the peer's game listens (told at hello)
    int32_t probeCount = 0;                 // probes queued so far
    int32_t steamrevCount = 0;              // Steam dial-backs forwarded
    char steamId[24] = {};                  // 1-20 digits or empty
    ReachState reachState = REACH_UNKNOWN;  // last probe's result
    uint64_t lastReachRequestMs = 0;        // last accepted "reach"
    char lan[MAX_LAN][16] = {};             // reported private addresses
    int32_t lanCount = 0;                   // valid entries of lan
    char relayToken[20] = {};               // 16 hex characters or empty
    int32_t pipeRoom = -1;                  // room whose budget a pipe uses
    uint32_t pipeId = 0;                    // number of a relay pipe
    bool hostEnd = false;                   // host's end of a linked pipe
    int32_t owner = -1;                     // slot whose token opened the pipe
    int32_t ownerSerial = 0;                // its serial then
    int32_t partner = -1;                   // other end of a linked pipe
    int32_t partnerSerial = 0;              // its serial then
    uint64_t waitingSinceMs = 0;            // joiner's end started waiting
};

extern NetPeer netPeers[MAX_SLOTS];

void resetNetPeer(int index);
// True when a pipe end in use still names a former occupant by `serial` (as the slot
// whose token opened it, or as its partner): that serial is not given out again.
bool pipeRefersTo(int32_t serial);
