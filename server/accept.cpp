#include "server/accept.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "server/config.h"
#include "server/console.h"
#include "server/console_limits.h"
#include "server/core_snapshot.h"
#include "server/envelope.h"
#include "server/hooks.h"
#include "server/metrics.h"
#include "server/poller.h"
#include "server/slots.h"

// Keep-alive makes a silently vanished peer fail after about 60 + 3 x 10 seconds.
constexpr int KEEPALIVE_IDLE = 60;
constexpr int KEEPALIVE_INTERVAL = 10;
constexpr int KEEPALIVE_COUNT = 3;

static bool setIntOption(int fd, int level, int option, int value) {
    return setsockopt(fd, level, option, &value, sizeof value) == 0;
}

namespace {

// What the tables can hold open at once: standard streams, every slot, an upload's
// file per slot, the watched descriptors (listeners, admin connections, scrapers) and
// the spare; the features' own (the probes) are added by the caller.
constexpr rlim_t DESCRIPTORS_OF_TABLES = 3 + 2 * MAX_SLOTS + MAX_WATCHES + 1;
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
// Listeners not watched for a while for lack of descriptors: the players', the admin
// socket's and the metrics endpoint's.
struct PausedListener {
    int fd = -1;
    uint64_t untilMs = 0;  // watched again then
};
constexpr int MAX_PAUSED = 4;
PausedListener pausedListeners[MAX_PAUSED];
uint64_t shortageLineMs = 0;        // the latest console line about the shortage
uint64_t shortageRefused = 0;       // connections refused since that line
uint64_t shortageRefusedEver = 0;   // all of them: the shortage has a line of its own
bool shortageShown = false;         // a line was ever printed
RefusalTally refusalTally;          // newcomers refused, for their line
bool connectionLinesHeld = false;   // a slot may hold its connection line

void openSpare() {
    if (spareDescriptor < 0) spareDescriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

void refuseNewcomer(int fd, std::string_view text) {
    send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
}

void refusePlayer(int fd, Refusal why, const char* text) {
    ++metrics.connectionsRefused[why];
    refuseNewcomer(fd, serialize(json{{"t", "error"}, {"msg", text}}) + "\n");
}

void refuseFull(int fd) { refusePlayer(fd, REFUSED_FULL, SERVER_FULL_TEXT); }

namespace {

void printShortage(uint64_t now) {
    logLine("!! out of descriptors (limit %d) -- %llu new connection(s) told the server is full",
            playerDescriptorLimit + DESCRIPTOR_HEADROOM, static_cast<unsigned long long>(shortageRefused));
    shortageShown = true;
    shortageLineMs = now;
    shortageRefused = 0;
}

// One line in any 10 s, with what was refused since the last one; those refused after
// a line are told by the timers once the 10 s have passed.
void noteShortage() {
    ++shortageRefused;
    ++shortageRefusedEver;
    uint64_t now = monotonicMs();
    if (shortageShown && now - shortageLineMs < SHORTAGE_LINE_MS) return;
    printShortage(now);
}

void pauseListener(int listener, uint64_t untilMs) {
    PausedListener* entry = nullptr;
    for (PausedListener& paused : pausedListeners)
        if (paused.fd == listener || (!entry && paused.fd < 0)) entry = &paused;
    if (!entry) return;  // more listeners than the table: the next failure tries again
    entry->fd = listener;
    entry->untilMs = untilMs;
    changeWatch(listener, 0);
}

}  // namespace

// accept failed for lack of descriptors: the listener stays readable, so take the
// connection on the spare and refuse it, or stop watching the listener for a while
// instead of turning on it.
void acceptShortOfDescriptors(int listener, void (*refuse)(int fd)) {
    noteShortage();
    if (spareDescriptor >= 0) {
        close(spareDescriptor);
        spareDescriptor = -1;
        int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) refuse(fd);
        openSpare();
        if (fd >= 0 && spareDescriptor >= 0) return;
    }
    pauseListener(listener, monotonicMs() + ACCEPT_PAUSE_MS);
}

void forgetListener(int listener) {
    for (PausedListener& paused : pausedListeners)
        if (paused.fd == listener) paused = PausedListener{};
}

std::string prepareDescriptors(int featureDescriptors) {
    const rlim_t needed = DESCRIPTORS_OF_TABLES + rlim_t(featureDescriptors);
    rlimit limit{};
    std::string said;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        rlim_t wanted = limit.rlim_max < DESCRIPTORS_WANTED ? limit.rlim_max : DESCRIPTORS_WANTED;
        if (limit.rlim_cur < wanted) {
            rlimit raised{wanted, limit.rlim_max};
            if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit.rlim_cur = wanted;
        }
        if (limit.rlim_cur < needed) {
            char text[160];
            snprintf(text, sizeof text,
                     "!! the descriptor limit is %llu, below the %llu the tables can use -- past it new "
                     "connections are told the server is full",
                     static_cast<unsigned long long>(limit.rlim_cur),
                     static_cast<unsigned long long>(needed));
            said = text;
        }
        rlim_t cap = limit.rlim_cur > rlim_t(INT32_MAX) ? rlim_t(INT32_MAX) : limit.rlim_cur;
        playerDescriptorLimit = int(cap) - DESCRIPTOR_HEADROOM;
    }
    openSpare();
    return said;
}

void resumeAccepting(uint64_t now) {
    for (PausedListener& paused : pausedListeners) {
        if (paused.fd < 0 || now < paused.untilMs) continue;
        openSpare();
        changeWatch(paused.fd, IO_READ);
        paused = PausedListener{};
    }
}

namespace {

// The next connection on the listener, non-blocking from the start (nothing the loop
// writes may ever wait on a peer); -1 when there is none, or when it was refused for
// lack of descriptors.
int acceptFromListener(sockaddr_in& peer) {
    socklen_t length = sizeof peer;
    int fd = accept4(process.listenSocket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) acceptShortOfDescriptors(process.listenSocket, refuseFull);
        return -1;
    }
    if (playerDescriptorLimit > 0 && fd >= playerDescriptorLimit) {
        noteShortage();
        refuseFull(fd);
        return -1;
    }
    return fd;
}

// Without keep-alive a vanished peer keeps its slot: a failure is printed. Returns
// the errno of the last option that did not take, 0 when all did.
int setConnectionOptions(int fd) {
    int optionError = 0;
    if (!setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) optionError = errno;
    if (!setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, KEEPALIVE_IDLE)) optionError = errno;
    if (!setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, KEEPALIVE_INTERVAL)) optionError = errno;
    if (!setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, KEEPALIVE_COUNT)) optionError = errno;
    // Each message is written whole in one send; without this a handler's second
    // message ("room" after "joined") waits for the peer's delayed acknowledgement.
    if (!setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1)) optionError = errno;
    return optionError;
}

}  // namespace

void acceptConnection() {
    sockaddr_in peer{};
    int fd = acceptFromListener(peer);
    if (fd < 0) return;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    int index = admitPeer(fd, peer.sin_addr.s_addr, text);
    if (index < 0) return;  // told and closed
    ClientSlot& slot = occupySlot(index, fd, text);
    ++metrics.connectionsAccepted;
    int optionError = setConnectionOptions(fd);
    if ((ntohl(peer.sin_addr.s_addr) >> 24) == 127) {
        slot.connectionLineHeld = true;
        connectionLinesHeld = true;
    } else if (showPeerLine(index)) {
        logLine("connection from %s (slot %d)", slot.address, index);
    }
    if (optionError != 0) logLine("!! slot %d: a socket option did not take (error %d)", index, optionError);
}

void releaseConnectionLine(int index) {
    ClientSlot& slot = slots[index];
    if (!slot.connectionLineHeld) return;
    slot.connectionLineHeld = false;
    if (showPeerLine(index)) logLine("connection from %s (slot %d)", slot.address, index);
}

void releaseHeldConnectionLines(uint64_t now) {
    if (!connectionLinesHeld) return;
    connectionLinesHeld = false;
    for (int index = 0; index < MAX_SLOTS; ++index) {
        const ClientSlot& slot = slots[index];
        if (!slot.inUse || !slot.connectionLineHeld) continue;
        if (now - slot.acceptedMs >= CONNECTION_LINE_HOLD_MS)
            releaseConnectionLine(index);
        else
            connectionLinesHeld = true;
    }
}

bool setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// ---- refusals on the console ----------------------------------------------------

bool takeRefusals(RefusalTally& tally, const uint64_t (&totals)[NEWCOMER_REFUSALS], uint64_t nowMs, bool now,
                  uint64_t (&out)[NEWCOMER_REFUSALS]) {
    uint64_t before = 0, after = 0;
    for (int i = 0; i < NEWCOMER_REFUSALS; ++i) {
        before += tally.pending[i];
        if (totals[i] > tally.seen[i]) tally.pending[i] += totals[i] - tally.seen[i];
        tally.seen[i] = totals[i];
        after += tally.pending[i];
    }
    if (before == 0 && after > 0) tally.firstMs = nowMs;
    if (after == 0 || (!now && nowMs - tally.firstMs < REFUSAL_LINE_MS)) return false;
    for (int i = 0; i < NEWCOMER_REFUSALS; ++i) {
        out[i] = tally.pending[i];
        tally.pending[i] = 0;
    }
    return true;
}

std::string refusalLine(const uint64_t (&counts)[NEWCOMER_REFUSALS]) {
    static const char* const WHY[NEWCOMER_REFUSALS] = {SERVER_FULL_TEXT, "too many from one address", "banned"};
    uint64_t total = 0;
    int reasons = 0;
    for (uint64_t count : counts) {
        total += count;
        reasons += count > 0;
    }
    std::string line = std::to_string(total) + " connection(s) refused in the last 10 s: ";
    bool first = true;
    for (int i = 0; i < NEWCOMER_REFUSALS; ++i) {
        if (counts[i] == 0) continue;
        line += first ? "" : ", ";
        line += WHY[i];
        // With one reason the count before it says it all.
        if (reasons > 1) line += " (" + std::to_string(counts[i]) + ")";
        first = false;
    }
    return line;
}

void reportRefusals(uint64_t nowMs, bool now) {
    if (shortageRefused > 0 && (now || nowMs - shortageLineMs >= SHORTAGE_LINE_MS)) printShortage(nowMs);
    const uint64_t* refused = metrics.connectionsRefused;
    // Those the shortage refused are in its own line.
    uint64_t full = refused[REFUSED_FULL] > shortageRefusedEver ? refused[REFUSED_FULL] - shortageRefusedEver : 0;
    const uint64_t totals[NEWCOMER_REFUSALS] = {full, refused[REFUSED_PER_ADDRESS], refused[REFUSED_BANNED]};
    uint64_t counts[NEWCOMER_REFUSALS] = {};
    if (takeRefusals(refusalTally, totals, nowMs, now, counts)) logLine("%s", refusalLine(counts).c_str());
}

bool listenerPaused(int listener) {
    for (const PausedListener& paused : pausedListeners)
        if (listener >= 0 && paused.fd == listener) return true;
    return false;
}

// ---- the snapshot ------------------------------------------------------------------
// The spare descriptor and the player's descriptor limit are the process's own: a new
// process opens and measures its own (prepareDescriptors).

namespace {

struct AcceptState {
    PausedListener pausedListeners[MAX_PAUSED];
    uint64_t shortageLineMs = 0;
    uint64_t shortageRefused = 0;
    uint64_t shortageRefusedEver = 0;
    bool shortageShown = false;
    RefusalTally refusalTally;
    bool connectionLinesHeld = false;
};
AcceptState stagedAccept;

template <class IO>
void visitAccept(IO& io, PausedListener* paused, uint64_t& lineMs, uint64_t& refused, uint64_t& refusedEver,
                 bool& shown, RefusalTally& tally, bool& linesHeld) {
    for (int i = 0; i < MAX_PAUSED; ++i) {
        io.descriptor(paused[i].fd);
        io(paused[i].untilMs);
    }
    io(lineMs);
    io(refused);
    io(refusedEver);
    io(shown);
    for (uint64_t& seen : tally.seen) io(seen);
    for (uint64_t& pending : tally.pending) io(pending);
    io(tally.firstMs);
    io(linesHeld);
}

}  // namespace

void saveAcceptState(SnapshotWriter& io) {
    visitAccept(io, pausedListeners, shortageLineMs, shortageRefused, shortageRefusedEver, shortageShown, refusalTally,
                connectionLinesHeld);
}

void stageAcceptState(SnapshotReader& io) {
    AcceptState& s = stagedAccept;
    s = AcceptState{};
    visitAccept(io, s.pausedListeners, s.shortageLineMs, s.shortageRefused, s.shortageRefusedEver, s.shortageShown,
                s.refusalTally, s.connectionLinesHeld);
}

// A paused listener stays unwatched until its pause ends: whoever watches it again
// asks listenerPaused first.
void commitAcceptState() {
    const AcceptState& s = stagedAccept;
    for (int i = 0; i < MAX_PAUSED; ++i) pausedListeners[i] = s.pausedListeners[i];
    shortageLineMs = s.shortageLineMs;
    shortageRefused = s.shortageRefused;
    shortageRefusedEver = s.shortageRefusedEver;
    shortageShown = s.shortageShown;
    refusalTally = s.refusalTally;
    connectionLinesHeld = s.connectionLinesHeld;
    stagedAccept = AcceptState{};
}

void discardAcceptState() { stagedAccept = AcceptState{}; }
