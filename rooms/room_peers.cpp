#include "rooms/room_peers.h"

RoomPeer roomPeers[MAX_SLOTS];

void resetRoomPeer(int index) { roomPeers[index] = RoomPeer{}; }
