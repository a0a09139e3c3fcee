// The metrics counters: a plain increment at the place of the event, and the counting
// helpers for events that arrive as text. The exposition that reads them is the
// operator's (operator/metrics_text.cpp).
#include "server/metrics.h"

#include <cstring>

Metrics metrics;

// Views, so that matching a type compares lengths before bytes and never measures a name.
const std::string_view MESSAGE_TYPES[COUNTED_MESSAGES] = {
    "ping", "logchunk", "list", "hello", "pipe",  "create",   "join",  "leave",
    "lock", "away",     "reach", "relay", "logbegin", "logend", "other",
};
const char* const ERROR_CODES[COUNTED_ERROR_CODES] = {
    "none", "password", "pipe", "relay_full", "limit", "size", "full", "other",
};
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

namespace {

int indexOf(const char* const* names, int count, const char* text) {
    for (int i = 0; i < count; ++i)
        if (strcmp(names[i], text) == 0) return i;
    return -1;
}

}  // namespace

void countMessage(std::string_view type) {
    for (int i = 0; i < MSG_OTHER; ++i) {
        if (type == MESSAGE_TYPES[i]) {
            ++metrics.messagesReceived[i];
            return;
        }
    }
    ++metrics.messagesReceived[MSG_OTHER];
}

void countErrorSent(const char* code) {
    int i = ERROR_NO_CODE;
    if (code) {
        i = indexOf(ERROR_CODES, ERROR_OTHER_CODE, code);
        if (i <= ERROR_NO_CODE) i = ERROR_OTHER_CODE;  // a code not known here, or "none" itself
    }
    ++metrics.errorsSent[i];
}

void countUploadAbandoned(UploadAbandon reason) {
    ++metrics.uploadsAbandoned[reason >= 0 && reason < ABANDON_OTHER ? reason : ABANDON_OTHER];
}
