// One connection fed arbitrary bytes: line framing, decoding and dispatch to the real
// handlers, with rooms, relay tokens and uploads (in a temporary log folder). The
// input arrives through a socket pair in slot 0, as if from a peer, and is served by
// the server's own turn (runTurn: timers, epoll, serving each slot by its kind); slots
// 1 and 2 are greeted peers hosting an open and a password room, so that joins, locks
// and leaves reach real rooms.
//
// The two hosts are set up once and kept: after each input slot 0 is disconnected
// (which takes it out of any room), the room table is put back as it was after the
// set-up, and the code generator is wound to the same place, so every input starts
// from the same state. Only when an input disturbed the hosts is the set-up redone.
//
// Checked beyond the sanitizers: the server stays within its table invariants, and
// every line it writes to a signaling connection is one compact JSON object with a
// string "t", exactly as it would be serialised again.
#include <dirent.h>
#include <ftw.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connectivity/probe.h"
#include "connectivity/relay.h"
#include "rooms/room_table.h"
#include "server/config.h"
#include "server/console.h"
#include "server/envelope.h"
#include "server/event_loop.h"
#include "server/framing.h"
#include "server/limits.h"
#include "server/slots.h"
#include "uploads/active_upload.h"
#include "uploads/log_store.h"
#include "uploads/upload.h"

namespace {

constexpr int PEERS = 3;        // slot 0 is fuzzed, slots 1 and 2 host rooms
constexpr int MAX_TURNS = 4096;  // bound on turns per input; each turn consumes input

int peerEnd[PEERS] = {-1, -1, -1};  // our side of each slot's socket pair
std::string received[PEERS];         // what each peer has been sent, not yet judged
std::string logFolder;

Room roomsAfterSetUp[MAX_ROOMS];  // the room table once both hosts have their rooms
int32_t hostSerial[PEERS];         // the hosts' serials then
int setUpDraws = 0;                // room code characters drawn by the set-up
int draws = 0;                     // drawn since the last set-up

int countingRandom() {
    ++draws;
    return rand();
}

[[noreturn]] void fail(const char* what, const std::string& detail) {
    fprintf(stderr, "connection harness: %s: %.300s\n", what, detail.c_str());
    abort();
}

void drainPeer(int i) {
    if (peerEnd[i] < 0) return;
    char chunk[65536];
    for (;;) {
        ssize_t n = recv(peerEnd[i], chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) return;
        received[i].append(chunk, size_t(n));
    }
}

// Judges complete lines only: the unterminated tail may still grow.
void judgeLines(int i) {
    size_t start = 0;
    for (size_t at; (at = received[i].find('\n', start)) != std::string::npos; start = at + 1) {
        std::string line = received[i].substr(start, at - start);
        // Decoded as the server decodes, so that judging adds no coverage of its own.
        json value;
        if (!decodeLine(line, value)) fail("a reply that is not an object", line);
        if (!value.contains("t") || !value["t"].is_string()) fail("a reply without a type", line);
        if (serialize(value) != line) fail("a reply not in canonical form", line);
    }
    received[i].erase(0, start);
}

// Puts a fresh socket pair into slot `index` the way acceptConnection fills a slot.
void connectPeer(int index) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) fail("socketpair", strerror(errno));
    // Replies are drained after every turn; large buffers keep the queues out of
    // the way of what is fuzzed here (they have tests of their own).
    int big = 1 << 20;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ClientSlot& slot = slots[index];
    resetSlot(slot);
    slot.serial = ++connectionCounter;
    slot.inUse = true;
    slot.fd = pair[0];
    copyToFixed(slot.address, sizeof slot.address, "127.0.0.1");
    if (peerEnd[index] >= 0) close(peerEnd[index]);
    peerEnd[index] = pair[1];
    received[index].clear();
}

void closePeer(int index) {
    disconnectSlot(index);
    if (peerEnd[index] >= 0) close(peerEnd[index]);
    peerEnd[index] = -1;
    received[index].clear();
}

// Turns until nothing is ready; false when the bound was reached.
bool serveUntilQuiet(int turns) {
    for (int turn = 0; turn < turns; ++turn) {
        int ready = runTurn(0);
        for (int i = 0; i < PEERS; ++i) drainPeer(i);
        if (ready <= 0) return true;
    }
    return false;
}

void sendFrom(int index, const std::string& bytes) {
    if (send(peerEnd[index], bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()))
        fail("could not hand the input to the slot", strerror(errno));
}

int removeEntry(const char* path, const struct stat*, int, FTW*) {
    remove(path);
    return 0;
}

// Empties the log folder but keeps it; most inputs leave nothing there.
void removeFolderContents(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    bool empty = true;
    while (dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) empty = false;
    }
    closedir(dir);
    if (empty) return;
    nftw(folder.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    ensureLogFolder();
}

// Both hosts greeted, each with its room; everything else empty.
void setUpHosts() {
    freeAllProbes();
    for (int i = 0; i < PEERS; ++i) closePeer(i);
    for (int i = 0; i < MAX_SLOTS; ++i) disconnectSlot(i);
    resetRoomTable();
    // Room codes come from rand(): a fixed seed gives the same codes to every input,
    // so the seed corpus can join them.
    srand(1);
    draws = 0;
    connectPeer(1);
    connectPeer(2);
    sendFrom(1, "{\"t\":\"hello\",\"name\":\"host1\",\"port\":2001}\n"
                "{\"t\":\"create\",\"name\":\"open room\"}\n");
    sendFrom(2, "{\"t\":\"hello\",\"name\":\"host2\",\"port\":2002}\n"
                "{\"t\":\"create\",\"name\":\"closed room\",\"pw\":\"secret\",\"tr\":\"relay\"}\n");
    if (!serveUntilQuiet(16) || slots[1].room < 0 || slots[2].room < 0) fail("the hosts could not set up", "");
    for (int i = 1; i < PEERS; ++i) {
        judgeLines(i);
        received[i].clear();
        hostSerial[i] = slots[i].serial;
    }
    setUpDraws = draws;
    memcpy(static_cast<void*>(roomsAfterSetUp), rooms, sizeof rooms);
}

// True when the hosts and their rooms are as the set-up left them (slot 0 gone).
bool hostsIntact() {
    for (int i = 1; i < PEERS; ++i) {
        const ClientSlot& host = slots[i];
        if (!host.inUse || host.serial != hostSerial[i] || host.sendFailed || host.away) return false;
        int r = host.room;
        if (r < 0 || r >= MAX_ROOMS || !rooms[r].inUse) return false;
        if (rooms[r].playerCount != 1 || rooms[r].members[0] != i || rooms[r].locked) return false;
    }
    for (int r = 0; r < MAX_ROOMS; ++r)
        if (rooms[r].inUse != roomsAfterSetUp[r].inUse) return false;
    for (int i = PEERS; i < MAX_SLOTS; ++i)
        if (slots[i].inUse) return false;
    return true;
}

void checkInvariants() {
    for (int i = 0; i < MAX_SLOTS; ++i) {
        const ClientSlot& slot = slots[i];
        if (slot.lineLength > uint32_t(MAX_LINE)) fail("line buffer overfull", std::to_string(i));
        if (!slot.inUse && (slot.fd != -1 || slot.room != -1 || slot.upload || slot.pendingOutput.capacity() != 0))
            fail("a free slot that is not reset", std::to_string(i));
        if (slot.inUse && slot.room >= 0) {
            if (slot.room >= MAX_ROOMS || !rooms[slot.room].inUse)
                fail("member of a room that does not exist", std::to_string(i));
        }
        if (slot.inUse && slot.kind != KIND_PIPE_LINKED && pendingSize(slot) > OUTPUT_QUEUE_LIMIT)
            fail("an output queue past its bound", std::to_string(i));
    }
    for (int r = 0; r < MAX_ROOMS; ++r) {
        const Room& room = rooms[r];
        if (!room.inUse) continue;
        if (room.playerCount < 1 || room.playerCount > ROOM_CAPACITY)
            fail("a room with an impossible member count", room.code);
        for (int m = 0; m < room.playerCount; ++m) {
            int member = room.members[m];
            if (member < 0 || member >= MAX_SLOTS || !slots[member].inUse || slots[member].room != r)
                fail("a room member that is not in the room", room.code);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    signal(SIGPIPE, SIG_IGN);
    config.quiet = true;
    char pattern[] = "/tmp/qorn_fuzz_logs_XXXXXX";
    if (!mkdtemp(pattern)) fail("mkdtemp", strerror(errno));
    logFolder = pattern;
    config.logFolder = logFolder;
    ensureLogFolder();
    atexit([] {
        std::string command = "rm -rf '" + logFolder + "'";
        if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", logFolder.c_str());
    });
    roomCodeRandom = countingRandom;
    if (!openLoop()) fail("epoll", strerror(errno));
    setUpHosts();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!hostsIntact()) setUpHosts();
    // Back to the state after the set-up: the rooms as they were (relay clocks
    // included), and the code generator where the set-up left it.
    memcpy(static_cast<void*>(rooms), roomsAfterSetUp, sizeof rooms);
    srand(1);
    for (int i = 0; i < setUpDraws; ++i) rand();
    connectPeer(0);

    // Hand the input over in one piece; receives of RECV_CHUNK bytes then cut it at
    // arbitrary places, lines included.
    if (size > 0) sendFrom(0, std::string(reinterpret_cast<const char*>(data), size));
    int32_t serial = slots[0].serial;
    for (int turn = 0; turn < MAX_TURNS; ++turn) {
        int ready = runTurn(0);
        for (int i = 0; i < PEERS; ++i) drainPeer(i);
        checkInvariants();
        judgeLines(0);
        if (ready <= 0 || !slots[0].inUse || slots[0].serial != serial) break;
    }
    // End of stream, as when the peer goes away.
    if (slots[0].inUse && slots[0].serial == serial) {
        shutdown(peerEnd[0], SHUT_WR);
        for (int turn = 0; turn < 16 && slots[0].inUse && slots[0].serial == serial; ++turn) {
            runTurn(0);
            drainPeer(0);
        }
    }
    closePeer(0);
    checkInvariants();
    for (int i = 1; i < PEERS; ++i) {
        drainPeer(i);
        judgeLines(i);
        received[i].clear();
    }
    freeAllProbes();
    removeFolderContents(logFolder);
    storedUploadCount = 0;
    uploadHistory.clear();  // else the per-address limit would refuse every later upload
    resetLimits();          // else 20 wrong passwords would lock every later input out
    return 0;
}
