// The connectivity features' counters: relayed bytes, probes, dial-backs and LAN
// discovery, bumped where they happen; the metrics text reads them with the labels below.
#pragma once

#include <cstdint>
#include <string_view>

enum ProbeResult : int32_t {
    PROBE_OPEN = 0,
    PROBE_UNREACHABLE = 1,
    PROBE_RESULTS = 2,
};

enum ConnectivityMessage : int32_t {
    MSG_PIPE = 0,
    MSG_REACH,
    MSG_RELAY,
    CONNECTIVITY_MESSAGES,
};

enum ConnectivityErrorCode : int32_t {
    ERROR_PIPE = 0,
    CONNECTIVITY_ERROR_CODES,
};

struct ConnectivityMetrics {
    uint64_t relayedBytes = 0;                              // carried between linked pipe ends
    uint64_t probes[PROBE_RESULTS] = {};                    // finished probes by result
    uint64_t steamDialBacks = 0;                            // "steamrev" requests forwarded
    uint64_t discoveryAnswered = 0;                         // datagrams answered
    uint64_t discoveryIgnored = 0;                          // datagrams dropped unanswered
    uint64_t messagesReceived[CONNECTIVITY_MESSAGES] = {};  // by ConnectivityMessage
    uint64_t errorsSent[CONNECTIVITY_ERROR_CODES] = {};     // by ConnectivityErrorCode
};

extern ConnectivityMetrics connectivityMetrics;

// Labels, in the order of their enums.
extern const char* const PROBE_RESULT_NAMES[PROBE_RESULTS];
extern const std::string_view CONNECTIVITY_MESSAGE_TYPES[CONNECTIVITY_MESSAGES];
extern const char* const CONNECTIVITY_ERROR_CODE_NAMES[CONNECTIVITY_ERROR_CODES];
