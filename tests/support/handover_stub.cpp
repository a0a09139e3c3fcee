// A stand-in for the new binary of an upgrade, speaking the handover's messages
// (wiring/handover.h) the way a broken or foreign one would. Its mode comes from
// QORN_TEST_HANDOVER_STUB, which the test sets on the server it upgrades:
//   exit     ends at once, with status 3, before any message
//   version  greets with snapshot versions this server does not write
//   refuse   greets after half a second, takes the snapshot's header, and refuses
//   silent   greets, takes the whole snapshot, and never answers
// It never serves: it ends when the old process closes its end, or after 20 s.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/console.h"
#include "wiring/handover.h"

int main() {
    const char* mode = getenv("QORN_TEST_HANDOVER_STUB");
    const char* named = getenv(HANDOVER_FD_VARIABLE);
    if (!mode || !named) return 2;
    if (strcmp(mode, "exit") == 0) return 3;
    const int fd = atoi(named);
    const uint64_t deadline = monotonicMs() + 20000;
    if (strcmp(mode, "refuse") == 0) usleep(500000);
    HandoverHello hello;
    hello.oldestVersion = hello.newestVersion = strcmp(mode, "version") == 0 ? 99 : 1;
    hello.pid = int32_t(getpid());
    hello.version = strcmp(mode, "version") == 0 ? "9.9.9-stub" : "0.0.1-stub";
    if (!sendHandoverMessage(fd, encodeHello(hello), nullptr, 0, deadline)) return 4;
    std::string message, why;
    std::vector<int> received;
    // Until the end of the socket: every message read, none answered but the refusal.
    while (receiveHandoverMessage(fd, message, &received, deadline, why) > 0) {
        if (strcmp(mode, "refuse") == 0 && messageType(message) == HANDOVER_HEADER)
            sendHandoverMessage(fd, encodeRefused("the stub refuses every snapshot"), nullptr, 0, deadline);
    }
    return 0;
}
