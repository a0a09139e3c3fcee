// Each message type and error code is counted by the module that owns it. The walk
// goes by frequency: a ping costs one comparison, a chunk two.
#include "wiring/counting.h"

#include "connectivity/connectivity_metrics.h"
#include "rooms/room_metrics.h"
#include "server/hooks.h"
#include "server/metrics.h"
#include "uploads/upload_metrics.h"

void countMessage(std::string_view type) {
    if (type == CORE_MESSAGE_TYPES[MSG_PING]) {
        ++metrics.messagesReceived[MSG_PING];
        return;
    }
    if (countNamed(type, UPLOAD_MESSAGE_TYPES, uploadMetrics.messagesReceived, UPLOAD_MESSAGES)) return;
    if (countNamed(type, ROOM_MESSAGE_TYPES, roomMetrics.messagesReceived, ROOM_MESSAGES)) return;
    if (type == CORE_MESSAGE_TYPES[MSG_HELLO]) {
        ++metrics.messagesReceived[MSG_HELLO];
        return;
    }
    if (countNamed(type, CONNECTIVITY_MESSAGE_TYPES, connectivityMetrics.messagesReceived, CONNECTIVITY_MESSAGES))
        return;
    ++metrics.messagesReceived[MSG_OTHER];
}

void countErrorSent(const char* code) {
    if (!code) {
        ++metrics.errorsSent[ERROR_NO_CODE];
        return;
    }
    if (countNamed(code, ROOM_ERROR_CODE_NAMES, roomMetrics.errorsSent, ROOM_ERROR_CODES)) return;
    if (countNamed(code, UPLOAD_ERROR_CODE_NAMES, uploadMetrics.errorsSent, UPLOAD_ERROR_CODES)) return;
    if (countNamed(code, CONNECTIVITY_ERROR_CODE_NAMES, connectivityMetrics.errorsSent, CONNECTIVITY_ERROR_CODES))
        return;
    ++metrics.errorsSent[ERROR_OTHER_CODE];  // a code no one counts, or "none" itself
}
