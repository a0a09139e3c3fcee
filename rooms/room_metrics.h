// The rooms' counters, bumped where a room begins, ends or is joined; the metrics
// text reads them with the labels below.
#pragma once

#include <cstdint>
#include <string_view>

constexpr int COUNTED_TRANSPORTS = 4;  // every Transport of the room table

enum RoomEnd : int32_t {
    ROOM_ENDED_HOST_LEFT = 0,
    ROOM_ENDED_EMPTY = 1,
    ROOM_ENDED_CLOSED = 2,  // closed by the operator
    ROOM_END_KINDS = 3,
};

enum JoinRefusal : int32_t {
    JOIN_NO_ROOM = 0,   // no room has that code
    JOIN_FULL,          // the room holds 4 players
    JOIN_LOCKED,        // the host locked it
    JOIN_PASSWORD,      // wrong or missing password
    JOIN_IN_ROOM,       // the peer is already in a room
    JOIN_REFUSAL_KINDS,
};

enum RoomMessage : int32_t {
    MSG_LIST = 0,
    MSG_CREATE,
    MSG_JOIN,
    MSG_LEAVE,
    MSG_LOCK,
    MSG_AWAY,
    ROOM_MESSAGES,
};

enum RoomErrorCode : int32_t {
    ERROR_PASSWORD = 0,
    ERROR_RELAY_FULL,
    ROOM_ERROR_CODES,
};

struct RoomMetrics {
    uint64_t roomsCreated[COUNTED_TRANSPORTS] = {};    // by Transport
    uint64_t roomsEnded[ROOM_END_KINDS] = {};          // by RoomEnd
    uint64_t joins = 0;                                // joins that entered a room
    uint64_t joinsRefused[JOIN_REFUSAL_KINDS] = {};    // by JoinRefusal
    uint64_t wrongPasswordDrops = 0;                   // peers closed for too many wrong passwords
    uint64_t messagesReceived[ROOM_MESSAGES] = {};     // by RoomMessage
    uint64_t errorsSent[ROOM_ERROR_CODES] = {};        // by RoomErrorCode
};

extern RoomMetrics roomMetrics;

// Labels, in the order of their enums; TRANSPORT_NAMES by Transport.
extern const char* const TRANSPORT_NAMES[COUNTED_TRANSPORTS];
extern const char* const ROOM_END_NAMES[ROOM_END_KINDS];
extern const char* const JOIN_REFUSAL_NAMES[JOIN_REFUSAL_KINDS];
extern const std::string_view ROOM_MESSAGE_TYPES[ROOM_MESSAGES];
extern const char* const ROOM_ERROR_CODE_NAMES[ROOM_ERROR_CODES];
constexpr std::string_view WRONG_PASSWORDS_DROP_NAME = "wrong_passwords";  // a label of the peers dropped
