// Figures for an operator's monitoring: the counters that events bump where they
// happen (operator/metrics_text.h turns them into the text a scrape reads). Gauges (connections, rooms,
// uploads in progress) are not kept here: they are counted from the tables when a
// scrape asks, so they cost nothing per message.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

enum Refusal : int32_t {
    REFUSED_FULL = 0,               // every slot taken
    REFUSED_PER_ADDRESS = 1,        // the address holds as many slots as it may
    REFUSED_GREETING_DEADLINE = 2,  // closed for saying neither hello nor pipe in time
    REFUSED_BANNED = 3,             // the address is banned
    REFUSAL_KINDS = 4,
};

// Message types as counted; anything else a peer sends counts as MSG_OTHER.
enum CountedMessage : int32_t {
    MSG_PING = 0,
    MSG_LOGCHUNK,
    MSG_LIST,
    MSG_HELLO,
    MSG_PIPE,
    MSG_CREATE,
    MSG_JOIN,
    MSG_LEAVE,
    MSG_LOCK,
    MSG_AWAY,
    MSG_REACH,
    MSG_RELAY,
    MSG_LOGBEGIN,
    MSG_LOGEND,
    MSG_OTHER,
    COUNTED_MESSAGES,
};

enum CountedErrorCode : int32_t {
    ERROR_NO_CODE = 0,
    ERROR_PASSWORD,
    ERROR_PIPE,
    ERROR_RELAY_FULL,
    ERROR_LIMIT,
    ERROR_SIZE,
    ERROR_FULL,
    ERROR_OTHER_CODE,
    COUNTED_ERROR_CODES,
};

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

enum ProbeResult : int32_t {
    PROBE_OPEN = 0,
    PROBE_UNREACHABLE = 1,
    PROBE_RESULTS = 2,
};

enum UploadAbandon : int32_t {
    ABANDON_DISCONNECTED = 0,
    ABANDON_BAD_CHUNK,
    ABANDON_EXTRA_DATA,
    ABANDON_PAST_END,
    ABANDON_WRITE_FAILED,
    ABANDON_OPEN_FAILED,
    ABANDON_ENDED_EARLY,
    ABANDON_SAVE_FAILED,
    ABANDON_STORE_FULL,  // the store had no room left for its next bytes
    ABANDON_OTHER,
    UPLOAD_ABANDON_KINDS,
};

// Connections the server closed because of what their peer did or did not do.
enum PeerDrop : int32_t {
    DROP_LINE_TOO_LONG = 0,
    DROP_WRONG_PASSWORDS,
    DROP_STALLED_UPLOAD,
    DROP_NOT_READING,  // its output queue made no progress or grew past its bound
    DROP_MAKING_ROOM,  // an idle or silent connection gave its slot to a newcomer
    PEER_DROP_KINDS,
};

// What became of one HTTP request to the endpoint.
enum ScrapeResult : int32_t {
    SCRAPE_OK = 0,
    SCRAPE_NOT_FOUND,
    SCRAPE_TIMED_OUT,  // no complete request within the endpoint's time limit
    SCRAPE_EVICTED,    // closed unfinished to make room for a newer connection
    SCRAPE_RESULTS,
};

// Counters only ever grow while the process runs; Prometheus takes the rates.
struct Metrics {
    time_t startTime = 0;                                 // process start, seconds since the epoch
    uint64_t connectionsAccepted = 0;                     // given a slot
    uint64_t connectionsRefused[REFUSAL_KINDS] = {};      // by Refusal
    uint64_t messagesReceived[COUNTED_MESSAGES] = {};     // decoded objects by type
    uint64_t malformedLines = 0;                          // lines that were not a JSON object
    uint64_t errorsSent[COUNTED_ERROR_CODES] = {};        // error replies by code
    uint64_t roomsCreated[COUNTED_TRANSPORTS] = {};       // by Transport
    uint64_t roomsEnded[ROOM_END_KINDS] = {};             // by RoomEnd
    uint64_t joins = 0;                                   // joins that entered a room
    uint64_t joinsRefused[JOIN_REFUSAL_KINDS] = {};       // by JoinRefusal
    uint64_t relayedBytes = 0;                            // carried between linked pipe ends
    uint64_t probes[PROBE_RESULTS] = {};                  // finished probes by result
    uint64_t steamDialBacks = 0;                          // "steamrev" requests forwarded
    uint64_t discoveryAnswered = 0;                       // datagrams answered
    uint64_t discoveryIgnored = 0;                        // datagrams dropped unanswered
    uint64_t uploadsSaved = 0;                            // complete uploads stored
    uint64_t uploadBytesSaved = 0;                        // their decoded bytes
    uint64_t uploadsAbandoned[UPLOAD_ABANDON_KINDS] = {}; // by UploadAbandon
    uint64_t peersDropped[PEER_DROP_KINDS] = {};          // by PeerDrop
    uint64_t scrapes[SCRAPE_RESULTS] = {};                // HTTP requests by ScrapeResult
};

extern Metrics metrics;

// The counting helpers for events that arrive as text; each is a short table walk
// with no allocation. The type table is ordered by frequency, so a ping costs one
// comparison.
void countMessage(std::string_view type);
void countErrorSent(const char* code);
void countUploadAbandoned(UploadAbandon reason);  // a value not known here counts as other

// The labels the counters are kept under, in the order of their enums.
extern const std::string_view MESSAGE_TYPES[COUNTED_MESSAGES];
extern const char* const ERROR_CODES[COUNTED_ERROR_CODES];
// Each abandon reason's console text ("the peer disconnected") and metrics label
// ("disconnected"), written once, in the order of UploadAbandon.
struct AbandonName {
    const char* reason;  // as the console line says it
    const char* label;   // as the metrics text says it
};
extern const AbandonName ABANDON_NAMES[UPLOAD_ABANDON_KINDS];
