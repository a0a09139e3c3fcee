// Figures for an operator's monitoring: the counters of what the core itself sees
// (connections, lines, error replies, refusals at accept), bumped where they happen.
// Each feature keeps its own beside it (rooms/room_metrics.h,
// connectivity/connectivity_metrics.h, uploads/upload_metrics.h) and
// operator/metrics_text.h turns them all into the text a scrape reads. Gauges
// (connections, rooms, uploads in progress) are not kept here: they are counted from
// the tables when a scrape asks, so they cost nothing per message.
#pragma once

#include <cstdint>
#include <ctime>
#include <string_view>

enum Refusal : int32_t {
    REFUSED_FULL = 0,               // every slot taken
    REFUSED_PER_ADDRESS = 1,        // the address holds as many slots as it may
    REFUSED_GREETING_DEADLINE = 2,  // closed for saying neither hello nor pipe in time
    REFUSED_BANNED = 3,             // the address is banned
    REFUSAL_KINDS = 4,
};

// The message types the core answers itself; every type no one knows counts as other.
enum CoreMessage : int32_t {
    MSG_PING = 0,
    MSG_HELLO,
    MSG_OTHER,
    CORE_MESSAGES,
};

// Error replies sent without a code, and with one that no feature counts.
enum CoreErrorCode : int32_t {
    ERROR_NO_CODE = 0,
    ERROR_OTHER_CODE,
    CORE_ERROR_CODES,
};

// Connections the core closed because of what their peer did or did not do.
enum PeerDrop : int32_t {
    DROP_LINE_TOO_LONG = 0,
    DROP_NOT_READING,  // its output queue made no progress or grew past its bound
    DROP_MAKING_ROOM,  // an idle or silent connection gave its slot to a newcomer
    PEER_DROP_KINDS,
};

// Counters only ever grow while the process runs; Prometheus takes the rates.
struct Metrics {
    time_t startTime = 0;                              // process start, seconds since the epoch
    uint64_t connectionsAccepted = 0;                  // given a slot
    uint64_t connectionsRefused[REFUSAL_KINDS] = {};   // by Refusal
    uint64_t messagesReceived[CORE_MESSAGES] = {};     // decoded objects by CoreMessage
    uint64_t malformedLines = 0;                       // lines that were not a JSON object
    uint64_t errorsSent[CORE_ERROR_CODES] = {};        // error replies by CoreErrorCode
    uint64_t peersDropped[PEER_DROP_KINDS] = {};       // by PeerDrop
};

extern Metrics metrics;

// The labels the counters are kept under, in the order of their enums. Views, so
// that matching a type compares lengths before bytes and never measures a name.
extern const std::string_view CORE_MESSAGE_TYPES[CORE_MESSAGES];
extern const char* const CORE_ERROR_CODE_NAMES[CORE_ERROR_CODES];
extern const char* const REFUSAL_NAMES[REFUSAL_KINDS];
extern const char* const PEER_DROP_NAMES[PEER_DROP_KINDS];

// Counts one message of `type` in `counts` when `type` is one of the `count` names;
// whether it was. A short walk with no allocation.
bool countNamed(std::string_view type, const std::string_view* names, uint64_t* counts, int count);
// The same for an error code.
bool countNamed(const char* code, const char* const* names, uint64_t* counts, int count);
