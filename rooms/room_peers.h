// What the rooms keep of each connection, in a table of their own indexed like the
// slots (server/slots.h): the core knows nothing of rooms. Emptied when the peer is
// released (releasePeerState, server/hooks.h) and when its slot is filled.
#pragma once

#include <cstdint>

#include "server/slots.h"

struct RoomPeer {
    int32_t room = -1;           // room index, -1 when none
    bool away = false;           // playing alone for now
    int32_t wrongPasswords = 0;  // failed room passwords
};

extern RoomPeer roomPeers[MAX_SLOTS];

void resetRoomPeer(int index);
