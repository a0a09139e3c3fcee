// An upgrade asked for (SIGUSR2, or the admin request "upgrade"): the operator's side
// only records it; the wiring (wiring/handover.*) reads the record between turns,
// does the handover, and answers the admin connection that asked through
// replyToAdmin (operator/admin.h).
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

#include "server/json_name.h"

struct UpgradeAsk {
    volatile sig_atomic_t signalled = 0;  // set by SIGUSR2: an upgrade to the start path
    bool asked = false;                   // an admin request waits for the wiring
    std::string path;                     // what to start; empty: the start path
    int32_t adminIndex = -1;              // the admin entry to answer; -1: none
    int32_t adminFd = -1;                 // its descriptor then, so a reused entry is not answered
    uint64_t askedMs = 0;                 // monotonic: when it was asked for
    bool running = false;                 // the wiring has one under way: another is refused
    std::string startPath;                // the program file as the server started (the default)
};
extern UpgradeAsk upgradeAsk;

void requestUpgrade(int signal);  // the SIGUSR2 handler
// True when `path` names a regular file this process may execute.
bool executableFile(const std::string& path);
// The admin request {"t":"upgrade"} or {"t":"upgrade","path":PATH}: null (the reply
// comes when the upgrade is done or has failed) or an error reply.
json upgradeCommand(const json& request);
