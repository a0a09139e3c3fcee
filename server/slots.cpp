#include "server/slots.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "connectivity/probe.h"
#include "connectivity/relay.h"
#include "rooms/rooms.h"
#include "server/bans.h"
#include "server/config.h"
#include "server/console.h"
#include "server/envelope.h"
#include "server/event_loop.h"
#include "server/limits.h"
#include "server/metrics.h"
#include "uploads/upload.h"

ClientSlot slots[MAX_SLOTS];
int32_t connectionCounter = 0;

// Keep-alive makes a silently vanished peer fail after about 60 + 3 x 10 seconds.
constexpr int KEEPALIVE_IDLE = 60;
constexpr int KEEPALIVE_INTERVAL = 10;
constexpr int KEEPALIVE_COUNT = 3;

void resetSlot(ClientSlot& slot) {
    slot.inUse = false;
    slot.upload.reset();
    slot.fd = -1;
    slot.name[0] = '\0';
    slot.address[0] = '\0';
    slot.gamePort = DEFAULT_GAME_PORT;
    slot.room = -1;
    slot.saidHello = false;
    slot.away = false;
    slot.wrongPasswords = 0;
    slot.serial = 0;
    slot.probeCount = 0;
    slot.steamrevCount = 0;
    slot.steamId[0] = '\0';
    slot.reachState = REACH_UNKNOWN;
    slot.lastReachRequestMs = 0;
    memset(slot.lan, 0, sizeof slot.lan);
    slot.lanCount = 0;
    slot.lineLength = 0;
    slot.linesHeld = false;
    memset(slot.relayToken, 0, sizeof slot.relayToken);
    slot.kind = KIND_SIGNALING;
    slot.pipeRoom = -1;
    slot.pipeId = 0;
    slot.hostEnd = false;
    slot.owner = -1;
    slot.ownerSerial = 0;
    slot.partner = -1;
    slot.partnerSerial = 0;
    slot.waitingSinceMs = 0;
    releaseQueue(slot);  // a queue that once held a pipe's reservation must not keep it
    slot.output.sinceMs = 0;
    slot.sendFailed = false;
    slot.connectedAt = 0;
    slot.notReading = false;
    slot.acceptedMs = 0;
    slot.lastHeardMs = 0;
}

static bool setIntOption(int fd, int level, int option, int value) {
    return setsockopt(fd, level, option, &value, sizeof value) == 0;
}

ClientSlot& occupySlot(int index, int fd, const char* address) {
    ClientSlot& slot = slots[index];
    resetSlot(slot);
    connectionCounter = nextSerial(connectionCounter, slots, MAX_SLOTS);
    slot.serial = connectionCounter;
    slot.inUse = true;
    slot.fd = fd;
    copyToFixed(slot.address, sizeof slot.address, address);
    slot.connectedAt = int64_t(time(nullptr));
    slot.acceptedMs = monotonicMs();
    slot.lastHeardMs = slot.acceptedMs;
    noteAccepted(index);
    return slot;
}

// ---- descriptors --------------------------------------------------------------

namespace {

// What the tables can hold open at once: standard streams, every slot, an upload's
// file per slot, the probes, the watched descriptors (listeners, admin connections,
// scrapers) and the spare.
constexpr rlim_t DESCRIPTORS_NEEDED = 3 + 2 * MAX_SLOTS + MAX_PROBES + MAX_WATCHES + 1;
// The soft limit is raised to this (within the hard limit): the tables' need with room
// for what they do not count, such as the log store's folders.
constexpr rlim_t DESCRIPTORS_WANTED = 1024;
// A player's connection may not take the last few descriptors: an admin command, a
// scrape, a probe and an upload's file still find one when players fill the rest.
constexpr int DESCRIPTOR_HEADROOM = 8;
// With no spare to accept on, the listener is not watched for this long.
constexpr uint64_t ACCEPT_PAUSE_MS = 250;
constexpr uint64_t SHORTAGE_LINE_MS = 10000;

int spareDescriptor = -1;           // held to accept on when none is left
int playerDescriptorLimit = -1;     // accepted descriptors at or past this are refused
uint64_t acceptPausedUntilMs = 0;   // the listener is not watched before this
uint64_t shortageLineMs = 0;        // the latest console line about the shortage
uint64_t shortageRefused = 0;       // connections refused since that line
bool shortageShown = false;         // a line was ever printed

void openSpare() {
    if (spareDescriptor < 0) spareDescriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void refuseFull(int fd) {
    ++metrics.connectionsRefused[REFUSED_FULL];
    sendToSocket(fd, json{{"t", "error"}, {"msg", "the server is full"}});
    close(fd);
}

// One line in any 10 s, with what was refused since the last one.
void noteShortage() {
    ++shortageRefused;
    uint64_t now = monotonicMs();
    if (shortageShown && now - shortageLineMs < SHORTAGE_LINE_MS) return;
    logLine("!! out of descriptors (limit %d) -- %llu new connection(s) told the server is full",
            playerDescriptorLimit + DESCRIPTOR_HEADROOM, static_cast<unsigned long long>(shortageRefused));
    shortageShown = true;
    shortageLineMs = now;
    shortageRefused = 0;
}

// accept failed for lack of descriptors: the listener stays readable, so take the
// connection on the spare and refuse it, or stop watching the listener for a while
// instead of turning on it.
void acceptWithoutDescriptors() {
    noteShortage();
    if (spareDescriptor >= 0) {
        close(spareDescriptor);
        spareDescriptor = -1;
        int fd = accept4(listenSocket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) refuseFull(fd);
        openSpare();
        if (fd >= 0 && spareDescriptor >= 0) return;
    }
    acceptPausedUntilMs = monotonicMs() + ACCEPT_PAUSE_MS;
    changeWatch(listenSocket, 0);
}

}  // namespace

std::string prepareDescriptors() {
    rlimit limit{};
    std::string said;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        rlim_t wanted = limit.rlim_max < DESCRIPTORS_WANTED ? limit.rlim_max : DESCRIPTORS_WANTED;
        if (limit.rlim_cur < wanted) {
            rlimit raised{wanted, limit.rlim_max};
            if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit.rlim_cur = wanted;
        }
        if (limit.rlim_cur < DESCRIPTORS_NEEDED) {
            char text[160];
            snprintf(text, sizeof text,
                     "!! the descriptor limit is %llu, below the %llu the tables can use -- past it new "
                     "connections are told the server is full",
                     static_cast<unsigned long long>(limit.rlim_cur),
                     static_cast<unsigned long long>(DESCRIPTORS_NEEDED));
            said = text;
        }
        rlim_t cap = limit.rlim_cur > rlim_t(INT32_MAX) ? rlim_t(INT32_MAX) : limit.rlim_cur;
        playerDescriptorLimit = int(cap) - DESCRIPTOR_HEADROOM;
    }
    openSpare();
    return said;
}

void resumeAccepting(uint64_t now) {
    if (acceptPausedUntilMs == 0 || now < acceptPausedUntilMs || listenSocket < 0) return;
    acceptPausedUntilMs = 0;
    openSpare();
    changeWatch(listenSocket, IO_READ);
}

void acceptConnection() {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // Non-blocking from the start: nothing the loop writes may ever wait on a peer.
    int fd = accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) acceptWithoutDescriptors();
        return;
    }
    if (playerDescriptorLimit > 0 && fd >= playerDescriptorLimit) {
        noteShortage();
        refuseFull(fd);
        return;
    }
    if (refuseBanned(fd, peer.sin_addr.s_addr)) return;  // told and closed
    int index = -1;
    for (int i = 0; i < MAX_SLOTS; ++i) {
        if (!slots[i].inUse) {
            index = i;
            break;
        }
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    if (index < 0 && addressMayConnect(text)) index = makeRoomFor(text);
    if (index < 0) {
        refuseFull(fd);
        return;
    }
    if (!addressMayConnect(text)) {
        ++metrics.connectionsRefused[REFUSED_PER_ADDRESS];
        sendToSocket(fd, json{{"t", "error"}, {"msg", "too many connections from your address"}});
        close(fd);
        return;
    }
    ClientSlot& slot = occupySlot(index, fd, text);
    ++metrics.connectionsAccepted;

    // Without keep-alive a vanished peer keeps its slot: a failure is printed.
    int optionError = 0;  // errno of the last option that did not take
    if (!setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) optionError = errno;
    if (!setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, KEEPALIVE_IDLE)) optionError = errno;
    if (!setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, KEEPALIVE_INTERVAL)) optionError = errno;
    if (!setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, KEEPALIVE_COUNT)) optionError = errno;
    // Each message is written whole in one send; without this a handler's second
    // message ("room" after "joined") waits for the peer's delayed acknowledgement.
    if (!setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1)) optionError = errno;

    if (showPeerLine(index)) logLine("connection from %s (slot %d)", slot.address, index);
    if (optionError != 0) logLine("!! slot %d: a socket option did not take (error %d)", index, optionError);
}

void disconnectSlot(int index) {
    if (index < 0 || index >= MAX_SLOTS) return;
    ClientSlot& slot = slots[index];
    if (!slot.inUse) return;
    abandonUpload(index, "the peer disconnected");
    if (slot.kind == KIND_PIPE_LINKED && slot.partner >= 0) closePipePartner(index);
    leaveRoom(index);
    if (slot.fd != -1) {
        // Errors written just before a close get one try; a peer that cannot take them
        // loses them. A linked pipe end's queued bytes are dropped with the pipe.
        if (slot.kind != KIND_PIPE_LINKED && pendingSize(slot) > 0) flushQueue(slot, monotonicMs());
        close(slot.fd);
        slot.fd = -1;
    }
    if (showPeerLine(index)) logLine("peer '%s' (%s) disconnected", slot.name[0] ? slot.name : "?", slot.address);
    resetSlot(slot);
}

bool slotsToReap = false;

void reapFailedSlots() {
    // A disconnection sends to the room's other members, and those sends may fail in
    // turn, so go round until a pass finds nothing. Each pass frees at least one slot.
    // Without a mark since the last pass there is nothing to find: the loop calls this
    // after every line and every event, and a walk of the table each time would cost
    // more than a ping.
    for (bool again = slotsToReap; again;) {
        again = false;
        slotsToReap = false;
        for (int i = 0; i < MAX_SLOTS; ++i) {
            ClientSlot& slot = slots[i];
            if (!slot.inUse || !slot.sendFailed) continue;
            if (slot.notReading) ++metrics.peersDropped[DROP_NOT_READING];
            if (slot.notReading && peerLineInBudget())
                logLine("peer '%s' (%s) is not reading -- dropped", slot.name[0] ? slot.name : "?", slot.address);
            disconnectSlot(i);
            again = true;
        }
    }
}

// ---- output queue ----------------------------------------------------------------

QueueResult writeOrQueue(ClientSlot& slot, const char* data, size_t length, size_t limit, size_t reserve,
                         uint64_t now) {
    return writeOrQueue(slot.output, slot.fd, data, length, limit, reserve, now);
}

QueueResult flushQueue(ClientSlot& slot, uint64_t now) {
    QueueResult result = flushQueue(slot.output, slot.fd, now);
    // A busy pipe end keeps its reservation; a connection that lagged once does not
    // hold its peak for the rest of its life.
    if (result == QUEUE_DONE && slot.kind != KIND_PIPE_LINKED && slot.output.bytes.capacity() > OUTPUT_QUEUE_KEEP)
        releaseQueue(slot);
    return result;
}

void findStalledReaders(uint64_t now) {
    for (ClientSlot& slot : slots) {
        if (!slot.inUse || slot.sendFailed || slot.kind == KIND_PIPE_LINKED || pendingSize(slot) == 0) continue;
        if (now > slot.output.sinceMs && now - slot.output.sinceMs > OUTPUT_STALL_MS) {
            slot.notReading = true;
            markSendFailed(slot);
        }
    }
}

void releaseQueue(ClientSlot& slot) { releaseQueue(slot.output); }

bool sameOccupant(int index, int32_t serial) {
    return index >= 0 && index < MAX_SLOTS && slots[index].inUse && slots[index].serial == serial;
}

bool isPipeEnd(SlotKind kind) {
    switch (kind) {
    case KIND_SIGNALING: return false;
    case KIND_PIPE_WAITING:
    case KIND_PIPE_LINKED: return true;
    }
    return false;
}

bool constantTimeEqual(const char* a, size_t aLength, const char* b, size_t bLength) {
    size_t shorter = aLength < bLength ? aLength : bLength;
    unsigned difference = unsigned(aLength != bLength);
    for (size_t i = 0; i < shorter; ++i) difference |= unsigned(uint8_t(a[i]) ^ uint8_t(b[i]));
    return difference == 0;
}

void copyToFixed(char* destination, size_t capacity, const char* text, size_t length) {
    if (capacity == 0) return;
    size_t n = length < capacity - 1 ? length : capacity - 1;
    memcpy(destination, text, n);
    destination[n] = '\0';
    size_t k = strlen(destination);
    if (k == length || k == 0) return;
    // Cut, or stopped at a NUL: drop a trailing sequence that lost its tail.
    size_t j = k;
    while (j > 0 && (static_cast<unsigned char>(destination[j - 1]) & 0xC0) == 0x80) --j;
    if (j == 0) return;
    --j;
    unsigned char lead = static_cast<unsigned char>(destination[j]);
    size_t sequence = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (j + sequence > k) destination[j] = '\0';
}

void copyToFixed(char* destination, size_t capacity, const char* text) {
    copyToFixed(destination, capacity, text, strlen(text));
}

bool setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}
