// Creating, joining, leaving, locking and away, and the per-member room state message.
#pragma once

#include "server/json_name.h"

constexpr int MAX_PASSWORD = 64;       // bytes of a room password
constexpr int MAX_WRONG_PASSWORDS = 5;  // the next failure closes the connection

void createRoom(int index, const json& message);
void joinRoom(int index, const json& message);
void leaveRoom(int index);
// Ends the room as its host's departure does, every member told "closed" with msg.
void closeRoom(int room, const char* msg);
void handleLeave(int index, const json& message);
void lockRoom(int index, const json& message);
void setAway(int index, const json& message);
// event and who may be null: the key is then left out.
void broadcastRoomState(int room, const char* event, const char* who);
