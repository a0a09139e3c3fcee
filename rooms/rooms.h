// Creating, joining, leaving, locking and away, and the per-member room state message.
#pragma once

#include <cstdint>

#include "server/json_name.h"

constexpr int MAX_PASSWORD = 64;       // bytes of a room password
constexpr int MAX_WRONG_PASSWORDS = 5;  // the next failure closes the connection

// Refusals that more than one room message gives.
constexpr const char* IN_A_ROOM_TEXT = "you are already in a room";
constexpr const char* NOT_IN_A_ROOM_TEXT = "you are not in a room";

void createRoom(int index, const json& message);
void joinRoom(int index, const json& message);
void leaveRoom(int index);
// Ends the room as its host's departure does, every member told "closed" with msg.
void closeRoom(int room, const char* msg);
void handleLeave(int index, const json& message);
void lockRoom(int index, const json& message);
void setAway(int index, const json& message);
// event and who may be null: the key is then left out. A member's queue never holds
// more than one of them waiting (sendLatest, server/envelope.h).
void broadcastRoomState(int room, const char* event, const char* who);

// A member's own changes that make the room's state go out (away or back, lock or
// unlock) go out at once up to STATE_CHANGES_BURST at a time and STATE_CHANGES_PER_SECOND
// after that; past it the change is made at once and the room's state goes out when the
// member's next turn comes, once, with the latest state. A mod toggles these by hand.
constexpr int STATE_CHANGES_BURST = 4;
constexpr int STATE_CHANGES_PER_SECOND = 4;
constexpr uint64_t STATE_CHANGE_MS = 1000 / STATE_CHANGES_PER_SECOND;
// Each member's pace is the time its next change is due at the steady rate (0: none
// yet). Milliseconds until a change may go out now, 0 when it may.
uint64_t stateChangeWaitMs(uint64_t paceMs, uint64_t nowMs);
// The pace after a change goes out at `nowMs`.
uint64_t stateChangeTaken(uint64_t paceMs, uint64_t nowMs);
// Sends the room states held back that are due (loop timer).
void sendHeldRoomStates(uint64_t nowMs);
