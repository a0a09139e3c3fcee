#include "connectivity/connectivity_metrics.h"

ConnectivityMetrics connectivityMetrics;

const char* const PROBE_RESULT_NAMES[PROBE_RESULTS] = {"open", "unreachable"};
const std::string_view CONNECTIVITY_MESSAGE_TYPES[CONNECTIVITY_MESSAGES] = {"pipe", "reach", "relay"};
const char* const CONNECTIVITY_ERROR_CODE_NAMES[CONNECTIVITY_ERROR_CODES] = {"pipe"};
