/*
 * Defines the upload counters and the name tables indexed by the same enums, so one number finds a
 * count and its label.
 */
#include "uploads/upload_metrics.h"

UploadMetrics uploadMetrics;

// A row left out would still compile, leaving null texts in the last place.
const AbandonName ABANDON_NAMES[UPLOAD_ABANDON_KINDS] = {
    {"the peer disconnected", "disconnected"},
    {"bad chunk", "bad_chunk"},
    {"extra data", "extra_data"},
    {"chunk past the end of its file", "past_end"},
    {"write failed", "write_failed"},
    {"open failed", "open_failed"},
    {"ended early", "ended_early"},
    {"save failed", "save_failed"},
    {"store full", "store_full"},
    {"other", "other"},
};
const std::string_view UPLOAD_MESSAGE_TYPES[UPLOAD_MESSAGES] = {"logchunk", "logbegin", "logend"};
const char* const UPLOAD_ERROR_CODE_NAMES[UPLOAD_ERROR_CODES] = {"limit", "size", "full"};

void countUploadAbandoned(UploadAbandon reason) {
    // A value out of range, such as -1 or 10, lands in slot 9 rather than outside the array.
    ++uploadMetrics.uploadsAbandoned[reason >= 0 && reason < ABANDON_OTHER ? reason : ABANDON_OTHER];
}
