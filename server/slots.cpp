#include "server/slots.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "connectivity/relay.h"
#include "rooms/rooms.h"
#include "server/admin.h"
#include "server/config.h"
#include "server/console.h"
#include "server/envelope.h"
#include "server/limits.h"
#include "uploads/upload.h"

ClientSlot slots[MAX_SLOTS];
int32_t connectionCounter = 0;

// Slot of each open connection's descriptor, so that a writer given only the
// descriptor finds its slot without walking the table on every message. Accepted
// descriptors are always below FD_SETSIZE.
static int16_t slotByFd[FD_SETSIZE];
static const bool slotByFdReady = [] {
    for (auto& entry : slotByFd) entry = -1;
    return true;
}();

// Keep-alive makes a silently vanished peer fail after about 60 + 3 x 10 seconds.
constexpr int SEND_TIMEOUT_SECONDS = 5;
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
    slot.pendingOutput.clear();  // keeps its memory for the next pipe
    slot.pendingHead = 0;
    slot.sendFailed = false;
    slot.connectedAt = 0;
}

static bool setIntOption(int fd, int level, int option, int value) {
    return setsockopt(fd, level, option, &value, sizeof value) == 0;
}

void acceptConnection() {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = accept(listenSocket, reinterpret_cast<sockaddr*>(&peer), &length);
    if (fd < 0) return;
    if (fd >= FD_SETSIZE) {  // beyond the slot-by-descriptor table; never happens below 1024
        close(fd);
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
    if (index < 0) {
        sendToSocket(fd, json{{"t", "error"}, {"msg", "the server is full"}});
        close(fd);
        return;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    if (!addressMayConnect(text)) {
        sendToSocket(fd, json{{"t", "error"}, {"msg", "too many connections from your address"}});
        close(fd);
        return;
    }
    ClientSlot& slot = slots[index];
    resetSlot(slot);
    connectionCounter = nextSerial(connectionCounter, slots, MAX_SLOTS);
    slot.serial = connectionCounter;
    slot.inUse = true;
    slot.fd = fd;
    slot.room = -1;
    slot.connectedAt = int64_t(time(nullptr));
    slotByFd[fd] = int16_t(index);
    copyToFixed(slot.address, sizeof slot.address, text);
    noteAccepted(index);

    // Without the send time-out a peer that stops reading holds the one thread, and
    // without keep-alive a vanished peer keeps its slot: a failure is printed.
    int optionError = 0;  // errno of the last option that did not take
    timeval timeout{SEND_TIMEOUT_SECONDS, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) optionError = errno;
    if (!setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) optionError = errno;
    if (!setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, KEEPALIVE_IDLE)) optionError = errno;
    if (!setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, KEEPALIVE_INTERVAL)) optionError = errno;
    if (!setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, KEEPALIVE_COUNT)) optionError = errno;
    // Each message is written whole in one send; without this a handler's second
    // message ("room" after "joined") waits for the peer's delayed acknowledgement.
    if (!setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1)) optionError = errno;

    logLine("connection from %s (slot %d)", slot.address, index);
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
        slotByFd[slot.fd] = -1;
        close(slot.fd);
        slot.fd = -1;
    }
    logLine("peer '%s' (%s) disconnected", slot.name[0] ? slot.name : "?", slot.address);
    resetSlot(slot);
}

void reapFailedSlots() {
    // A disconnection sends to the room's other members, and those sends may fail in
    // turn, so go round until a pass finds nothing. Each pass frees at least one slot.
    for (bool again = true; again;) {
        again = false;
        for (int i = 0; i < MAX_SLOTS; ++i) {
            if (slots[i].inUse && slots[i].sendFailed) {
                disconnectSlot(i);
                again = true;
            }
        }
    }
}

int slotOfFd(int fd) {
    if (fd < 0) return -1;
    if (fd < FD_SETSIZE) {
        int index = slotByFd[fd];
        if (index >= 0 && slots[index].inUse && slots[index].fd == fd) return index;
    }
    // Only a descriptor that accept did not give a slot gets here (the refusal of a
    // full server, or a slot filled by hand).
    for (int i = 0; i < MAX_SLOTS; ++i) {
        if (slots[i].inUse && slots[i].fd == fd) return i;
    }
    return -1;
}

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
