#include "server/event_loop.h"

#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "connectivity/discovery.h"
#include "connectivity/probe.h"
#include "connectivity/relay.h"
#include "server/config.h"
#include "server/console.h"
#include "server/dispatch.h"
#include "server/envelope.h"
#include "server/slots.h"
#include "uploads/upload.h"

namespace {

// Serial of each slot's occupant when the sets were built, 0 when it was not
// watched. Readiness belongs to that occupant: a descriptor closed by a timer and
// reused by this turn's accept must not be read on stale readiness, since ordinary
// connections block.
int32_t watchedSerial[MAX_SLOTS];

void addTo(fd_set* set, int fd, int& highest) {
    FD_SET(fd, set);
    if (fd > highest) highest = fd;
}

bool watched(int index) {
    return slots[index].inUse && watchedSerial[index] == slots[index].serial;
}

}  // namespace

void runEventLoop() {
    if (stopRequested) return;
    fd_set readSet, writeSet, exceptSet;
    for (;;) {
        FD_ZERO(&readSet);
        FD_ZERO(&writeSet);
        FD_ZERO(&exceptSet);
        int highest = -1;
        addTo(&readSet, listenSocket, highest);
        if (discoverySocket >= 0) addTo(&readSet, discoverySocket, highest);
        for (int i = 0; i < MAX_SLOTS; ++i) {
            ClientSlot& slot = slots[i];
            watchedSerial[i] = 0;
            if (!slot.inUse) continue;
            watchedSerial[i] = slot.serial;
            if (slot.kind != KIND_PIPE_LINKED) {
                addTo(&readSet, slot.fd, highest);
                continue;
            }
            // A throttled pipe end is not read; TCP flow control slows its sender.
            if (pipeWantsRead(i)) addTo(&readSet, slot.fd, highest);
            if (pendingSize(slot) > 0) addTo(&writeSet, slot.fd, highest);
        }
        addProbeSockets(&writeSet, &exceptSet, highest);

        timeval timeout{0, WAIT_TIMEOUT_MS * 1000};
        int ready = select(highest + 1, &readSet, &writeSet, &exceptSet, &timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                if (stopRequested) return;
                continue;
            }
            logLine("!! select failed (error %d)", errno);
            return;
        }

        uint64_t now = monotonicMs();
        checkStalledUploads(now);
        runProbeTimers();
        reapFailedSlots();
        now = monotonicMs();
        refillRelayBudgets(now);
        expireWaitingPipes(now);
        reapFailedSlots();

        if (ready > 0) {
            checkProbeCompletions(&writeSet, &exceptSet);
            reapFailedSlots();
            // One accept and one datagram per turn: a flood of either cannot starve
            // the connections already served.
            if (FD_ISSET(listenSocket, &readSet)) acceptConnection();
            if (discoverySocket >= 0 && FD_ISSET(discoverySocket, &readSet)) answerDiscovery();
            for (int i = 0; i < MAX_SLOTS; ++i) {
                ClientSlot& slot = slots[i];
                if (watched(i) && slot.kind == KIND_PIPE_LINKED && pendingSize(slot) > 0 &&
                    FD_ISSET(slot.fd, &writeSet))
                    flushPipeOutput(i);
            }
            for (int i = 0; i < MAX_SLOTS; ++i) {
                if (!watched(i) || !FD_ISSET(slots[i].fd, &readSet)) continue;
                if (slots[i].kind == KIND_PIPE_LINKED) {
                    readPipe(i);
                } else {
                    readConnection(i);
                }
                reapFailedSlots();
            }
        }
        if (stopRequested) return;
    }
}

void readConnection(int index) {
    ClientSlot& slot = slots[index];
    char chunk[RECV_CHUNK];
    ssize_t n = recv(slot.fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
        disconnectSlot(index);
        return;
    }
    if (slot.kind == KIND_PIPE_WAITING) return;  // a waiting pipe end's bytes are dropped
    if (slot.lineLength + size_t(n) > size_t(MAX_LINE)) {
        sendError(slot.fd, "a line longer than 8192 bytes -- dropping the peer");
        disconnectSlot(index);
        return;
    }
    memcpy(slot.lineBuffer + slot.lineLength, chunk, size_t(n));
    slot.lineLength += uint32_t(n);

    uint32_t start = 0;
    int32_t serial = slot.serial;
    for (uint32_t p = 0; p < slot.lineLength; ++p) {
        if (slot.lineBuffer[p] != '\n') continue;
        processLine(index, std::string_view(slot.lineBuffer + start, p - start));
        reapFailedSlots();
        if (!slot.inUse || slot.serial != serial) return;  // the handler dropped the peer
        start = p + 1;
    }
    if (start > 0) {
        memmove(slot.lineBuffer, slot.lineBuffer + start, slot.lineLength - start);
        slot.lineLength -= start;
    }
}

void processLine(int index, std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    if (text.empty()) return;
    json message = json::parse(text.begin(), text.end(), nullptr, false, false);
    if (message.is_discarded() || !message.is_object()) {
        sendError(slots[index].fd, "that line is not a JSON object");
        return;
    }
    dispatchMessage(index, message);
}
