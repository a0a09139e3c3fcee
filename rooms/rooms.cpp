#include "rooms/rooms.h"

// Placeholder until the rooms work lands: no room is ever created.
void createRoom(int, const json&) {}
void joinRoom(int, const json&) {}
void leaveRoom(int) {}
void handleLeave(int, const json&) {}
void lockRoom(int, const json&) {}
void setAway(int, const json&) {}
void broadcastRoomState(int, const char*, const char*) {}
