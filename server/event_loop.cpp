#include "server/event_loop.h"

#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "connectivity/discovery.h"
#include "connectivity/probe.h"
#include "connectivity/relay.h"
#include "server/admin.h"
#include "server/config.h"
#include "server/console.h"
#include "server/dispatch.h"
#include "server/envelope.h"
#include "server/limits.h"
#include "server/slots.h"
#include "uploads/upload.h"

namespace {

// The turn is built as select() sets would be, but waited on with epoll: an idle
// connection then costs nothing per wait, where select() polls every socket ten
// times a second. Each slot's wanted events are compared with what is registered
// and epoll_ctl runs only when they differ. A slot that wants nothing is removed,
// so that a throttled pipe end's hang-up cannot wake every wait.
constexpr uint32_t WANT_READ = EPOLLIN;
constexpr uint32_t WANT_WRITE = EPOLLOUT;
constexpr uint64_t TAG_SLOT = 1ull << 32;
constexpr uint64_t TAG_PROBE = 2ull << 32;
constexpr uint64_t TAG_LISTEN = 3ull << 32;
constexpr int MAX_EVENTS = 256;

int pollSocket = -1;

// What epoll holds for each slot: the occupant's serial (0 when nothing) and events.
// A closed descriptor leaves epoll by itself, so a new occupant is simply added.
int32_t registeredSerial[MAX_SLOTS];
uint32_t registeredEvents[MAX_SLOTS];

// Serial of each slot's occupant when the turn was built, 0 when it was not watched.
// Readiness belongs to that occupant: a descriptor closed by a timer and reused by
// this turn's accept must not be read on stale readiness, since ordinary connections
// block.
int32_t watchedSerial[MAX_SLOTS];
bool readReady[MAX_SLOTS];
bool writeReady[MAX_SLOTS];

void watchSlot(int index, uint32_t events) {
    ClientSlot& slot = slots[index];
    bool same = registeredSerial[index] == slot.serial && registeredSerial[index] != 0;
    if (same && registeredEvents[index] == events) return;
    epoll_event change{};
    change.events = events;
    change.data.u64 = TAG_SLOT | uint64_t(index);
    if (events == 0) {
        if (same) epoll_ctl(pollSocket, EPOLL_CTL_DEL, slot.fd, nullptr);
        registeredSerial[index] = 0;
        registeredEvents[index] = 0;
        return;
    }
    int op = same ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    int result = epoll_ctl(pollSocket, op, slot.fd, &change);
    if (result != 0 && errno == EEXIST) result = epoll_ctl(pollSocket, EPOLL_CTL_MOD, slot.fd, &change);
    // A change that did not take is tried again next turn.
    registeredSerial[index] = result == 0 ? slot.serial : 0;
    registeredEvents[index] = result == 0 ? events : 0;
}

void watchFd(int fd, uint64_t tag, uint32_t events) {
    epoll_event change{};
    change.events = events;
    change.data.u64 = tag | uint64_t(fd);
    if (epoll_ctl(pollSocket, EPOLL_CTL_ADD, fd, &change) != 0 && errno == EEXIST)
        epoll_ctl(pollSocket, EPOLL_CTL_MOD, fd, &change);
}

bool watched(int index) { return sameOccupant(index, watchedSerial[index]); }

}  // namespace

void runEventLoop() {
    if (stopRequested) return;
    pollSocket = epoll_create1(EPOLL_CLOEXEC);
    if (pollSocket < 0) {
        logLine("!! select failed (error %d)", errno);
        return;
    }
    memset(registeredSerial, 0, sizeof registeredSerial);
    watchFd(listenSocket, TAG_LISTEN, EPOLLIN);
    if (discoverySocket >= 0) watchFd(discoverySocket, TAG_LISTEN, EPOLLIN);
    if (adminPollFd() >= 0) watchFd(adminPollFd(), TAG_LISTEN, EPOLLIN);  // the admin socket's own set
    fd_set probeWrite, probeExcept;
    epoll_event events[MAX_EVENTS];
    for (;;) {
        for (int i = 0; i < MAX_SLOTS; ++i) {
            ClientSlot& slot = slots[i];
            watchedSerial[i] = 0;
            readReady[i] = writeReady[i] = false;
            if (!slot.inUse) {
                registeredSerial[i] = 0;  // its descriptor is closed and gone from epoll
                continue;
            }
            watchedSerial[i] = slot.serial;
            uint32_t wanted = 0;
            if (slot.kind != KIND_PIPE_LINKED) {
                // Signaling connections and waiting pipe ends are always read; their
                // writing side is never waited for, since messages go out at once.
                wanted = WANT_READ;
            } else {
                // A throttled pipe end is not read; TCP flow control slows its sender.
                if (pipeWantsRead(i)) wanted |= WANT_READ;
                if (pendingSize(slot) > 0) wanted |= WANT_WRITE;
            }
            watchSlot(i, wanted);
        }
        // Probe sockets live for one attempt each, so they are added every turn; a
        // closed one has already left epoll.
        FD_ZERO(&probeWrite);
        FD_ZERO(&probeExcept);
        int highestProbe = -1;
        addProbeSockets(&probeWrite, &probeExcept, highestProbe);
        for (int fd = 0; fd <= highestProbe; ++fd)
            if (FD_ISSET(fd, &probeWrite)) watchFd(fd, TAG_PROBE, EPOLLOUT | EPOLLPRI);
        FD_ZERO(&probeWrite);
        FD_ZERO(&probeExcept);

        int ready = epoll_wait(pollSocket, events, MAX_EVENTS, WAIT_TIMEOUT_MS);
        if (ready < 0) {
            if (errno == EINTR) {
                if (stopRequested) break;
                continue;
            }
            logLine("!! select failed (error %d)", errno);
            break;
        }
        bool listenReady = false, discoveryReady = false;
        bool adminReady = false;
        for (int e = 0; e < ready; ++e) {
            uint64_t tag = events[e].data.u64 & ~0xFFFFFFFFull;
            int value = int(events[e].data.u64 & 0xFFFFFFFFull);
            uint32_t what = events[e].events;
            bool failed = what & (EPOLLERR | EPOLLHUP);
            if (tag == TAG_SLOT) {
                if (what & (EPOLLIN | EPOLLERR | EPOLLHUP)) readReady[value] = registeredEvents[value] & WANT_READ;
                if (what & (EPOLLOUT | EPOLLERR | EPOLLHUP)) writeReady[value] = registeredEvents[value] & WANT_WRITE;
            } else if (tag == TAG_PROBE) {
                if (what & (EPOLLOUT | EPOLLERR | EPOLLHUP)) FD_SET(value, &probeWrite);
                if (what & EPOLLPRI || failed) FD_SET(value, &probeExcept);
            } else if (value == listenSocket) {
                listenReady = true;
            } else if (value == discoverySocket) {
                discoveryReady = true;
            } else if (value == adminPollFd()) {
                adminReady = true;
            }
        }

        uint64_t now = monotonicMs();
        checkStalledUploads(now);
        runProbeTimers();
        reapFailedSlots();
        now = monotonicMs();
        refillRelayBudgets(now);
        expireWaitingPipes(now);
        closeSilentConnections(now);
        reapFailedSlots();

        if (ready > 0) {
            checkProbeCompletions(&probeWrite, &probeExcept);
            reapFailedSlots();
            // One accept and one datagram per turn: a flood of either cannot starve
            // the connections already served.
            if (listenReady) acceptConnection();
            if (discoverySocket >= 0 && discoveryReady) answerDiscovery();
            for (int i = 0; i < MAX_SLOTS; ++i) {
                ClientSlot& slot = slots[i];
                if (watched(i) && writeReady[i] && slot.kind == KIND_PIPE_LINKED && pendingSize(slot) > 0)
                    flushPipeOutput(i);
            }
            for (int i = 0; i < MAX_SLOTS; ++i) {
                if (!watched(i) || !readReady[i]) continue;
                if (slots[i].kind == KIND_PIPE_LINKED) {
                    readPipe(i);
                } else {
                    readConnection(i);
                }
                reapFailedSlots();
            }
            if (adminReady) serveAdmin();
        }
        if (stopRequested) break;
    }
    close(pollSocket);
    pollSocket = -1;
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
        sendError(index, "a line longer than 8192 bytes -- dropping the peer");
        disconnectSlot(index);
        return;
    }
    // The held tail holds no line feed, so only the new bytes need scanning.
    uint32_t scanFrom = slot.lineLength;
    memcpy(slot.lineBuffer + slot.lineLength, chunk, size_t(n));
    slot.lineLength += uint32_t(n);

    uint32_t start = 0;
    int32_t serial = slot.serial;
    while (scanFrom < slot.lineLength) {
        const char* feed =
            static_cast<const char*>(memchr(slot.lineBuffer + scanFrom, '\n', slot.lineLength - scanFrom));
        if (!feed) break;
        uint32_t p = uint32_t(feed - slot.lineBuffer);
        processLine(index, std::string_view(slot.lineBuffer + start, p - start));
        reapFailedSlots();
        if (!sameOccupant(index, serial)) return;  // the handler dropped the peer
        start = scanFrom = p + 1;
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
        sendError(index, "that line is not a JSON object");
        return;
    }
    dispatchMessage(index, message);
}
