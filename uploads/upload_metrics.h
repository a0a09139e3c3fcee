// The log uploads' counters, bumped where an upload is stored or abandoned; the
// metrics text reads them with the labels below.
#pragma once

#include <cstdint>
#include <string_view>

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

// Ordered by frequency: a chunk costs one comparison.
enum UploadMessage : int32_t {
    MSG_LOGCHUNK = 0,
    MSG_LOGBEGIN,
    MSG_LOGEND,
    UPLOAD_MESSAGES,
};

enum UploadErrorCode : int32_t {
    ERROR_LIMIT = 0,
    ERROR_SIZE,
    ERROR_FULL,
    UPLOAD_ERROR_CODES,
};

struct UploadMetrics {
    uint64_t uploadsSaved = 0;                             // complete uploads stored
    uint64_t uploadBytesSaved = 0;                         // their decoded bytes
    uint64_t uploadsAbandoned[UPLOAD_ABANDON_KINDS] = {};  // by UploadAbandon
    uint64_t stalledUploadDrops = 0;                       // peers closed for a stalled upload
    uint64_t messagesReceived[UPLOAD_MESSAGES] = {};       // by UploadMessage
    uint64_t errorsSent[UPLOAD_ERROR_CODES] = {};          // by UploadErrorCode
};

extern UploadMetrics uploadMetrics;

void countUploadAbandoned(UploadAbandon reason);  // a value not known here counts as other

// Each abandon reason's console text ("the peer disconnected") and metrics label
// ("disconnected"), written once, in the order of UploadAbandon.
struct AbandonName {
    const char* reason;  // as the console line says it
    const char* label;   // as the metrics text says it
};
extern const AbandonName ABANDON_NAMES[UPLOAD_ABANDON_KINDS];
extern const std::string_view UPLOAD_MESSAGE_TYPES[UPLOAD_MESSAGES];
extern const char* const UPLOAD_ERROR_CODE_NAMES[UPLOAD_ERROR_CODES];
constexpr std::string_view STALLED_UPLOAD_DROP_NAME = "stalled_upload";  // a label of the peers dropped
