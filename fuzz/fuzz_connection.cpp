// One connection fed arbitrary bytes: the accept step (ban, per-address cap), line
// framing, decoding and dispatch to the real handlers, with rooms, relay tokens and
// uploads (in a temporary log folder), and the greeting deadline. The input's first
// byte chooses where the peer comes from and whether its greeting time runs out; the
// rest arrives over a loopback TCP connection to the server's own listener and is
// served by the server's own turn (runTurn: timers, epoll, accepting, serving each
// slot by its kind). Slots 1 and 2 are greeted peers hosting an open and a password
// room, so that joins, locks and leaves reach real rooms.
//
// The two hosts are set up once and kept: after each input slot 0 is disconnected
// (which takes it out of any room), the room table is put back as it was after the
// set-up, and the code generator is wound to the same place, so every input starts
// from the same state. Only when an input disturbed the hosts is the set-up redone.
//
// Checked beyond the sanitizers: the server stays within its table invariants, and
// every line it writes to a signaling connection is one JSON object with a string
// "t", as the server's own line reader judges it. Under the sanitizers, where fuzz/run
// replays each found input once, a reply must also be in canonical form: decoded and
// serialised again it reads the same. The search runs without them, several times
// faster.
#include <arpa/inet.h>
#include <dirent.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "connectivity/probe.h"
#include "connectivity/relay.h"
#include "operator/admin.h"
#include "operator/fair_share.h"
#include "rooms/room_guards.h"
#include "rooms/room_peers.h"
#include "rooms/room_table.h"
#include "server/accept.h"
#include "server/config.h"
#include "server/console.h"
#include "server/console_limits.h"
#include "server/envelope.h"
#include "server/event_loop.h"
#include "server/framing.h"
#include "server/line_scan.h"
#include "server/slot_output.h"
#include "server/slots.h"
#include "uploads/active_upload.h"
#include "uploads/log_store.h"
#include "uploads/upload.h"
#include "uploads/upload_peers.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CANONICAL_REPLIES 1  // the replay under the sanitizers: each input runs once
#endif
#endif
#ifndef CANONICAL_REPLIES
#define CANONICAL_REPLIES 0
#endif

namespace {

constexpr int PEERS = 3;         // slot 0 is fuzzed, slots 1 and 2 host rooms
constexpr int MAX_TURNS = 4096;  // bound on turns per input; each turn consumes input

// Where the fuzzed peer comes from, by the low bits of the input's first byte: mostly
// from a host's address (so that it is shown the host as a neighbour) or an address
// of its own; one input in eight from the second host's address with a cap of one
// connection, which the host holds; one in eight from a banned address.
struct Source {
    const char* address;  // loopback source address
    int32_t cap;          // --max-per-address meanwhile
};
const char* const HOST_ADDRESSES[PEERS] = {nullptr, "127.0.0.1", "127.0.0.2"};
const char* const BANNED_ADDRESS = "127.0.0.3";
const Source SOURCES[8] = {{"127.0.0.1", 24}, {"127.0.0.1", 24}, {"127.0.0.1", 24}, {"127.0.0.2", 24},
                           {"127.0.0.4", 24}, {"127.0.0.4", 24}, {"127.0.0.2", 1},  {BANNED_ADDRESS, 24}};
constexpr uint8_t GREETING_RUNS_OUT = 0x08;  // first byte: the greeting deadline passes

int peerEnd[PEERS] = {-1, -1, -1};  // our side of each slot's connection
std::string received[PEERS];         // what each peer has been sent, not yet judged
std::string workFolder;              // ours alone, removed at exit
std::string logFolder;               // the log store, inside it
sockaddr_in listenerAddress{};       // the server's listener, on loopback

Room roomsAfterSetUp[MAX_ROOMS];  // the room table once both hosts have their rooms
int32_t hostSerial[PEERS];         // the hosts' serials then
int setUpDraws = 0;                // room code characters drawn by the set-up
int draws = 0;                     // drawn since the last set-up

int countingRandom() {
    ++draws;
    return rand();
}

[[noreturn]] void fail(const char* what, std::string_view detail) {
    fprintf(stderr, "connection harness: %s: %.300s\n", what, std::string(detail).c_str());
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

// Decodes a reply: true and the object when the whole line is one JSON object.
bool decodeLine(std::string_view text, json& message) {
    LineScan scan;
    if (!scanLine(text, scan)) return false;
    message = json::parse(text.begin(), text.end(), nullptr, false, false);
    return !message.is_discarded() && message.is_object();
}

// One reply line. The line reader costs a fraction of a decode and a serialisation,
// and reads only the server's own code, so judging adds little coverage of its own.
void judgeLine(std::string_view line) {
    LineScan scan;
    if (!scanLine(line, scan)) fail("a reply that is not an object", line);
    if (!scan.type.at) fail("a reply without a type", line);
    if (line.front() != '{' || line.back() != '}') fail("a reply with white space around it", line);
    if (CANONICAL_REPLIES) {
        json value;
        if (!decodeLine(line, value) || serialize(value) != line) fail("a reply not in canonical form", line);
    }
}

// Judges complete lines only: the unterminated tail may still grow.
void judgeLines(int i) {
    size_t start = 0;
    for (size_t at; (at = received[i].find('\n', start)) != std::string::npos; start = at + 1)
        judgeLine(std::string_view(received[i]).substr(start, at - start));
    received[i].erase(0, start);
}

// Puts a fresh socket pair into slot `index` the way acceptConnection fills a slot;
// for the hosts, which are set up once.
void connectHost(int index) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) fail("socketpair", strerror(errno));
    // Replies are drained after every turn; large buffers keep the queues out of
    // the way of what is fuzzed here (they have tests of their own).
    int big = 1 << 20;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    occupySlot(index, pair[0], HOST_ADDRESSES[index]);
    if (peerEnd[index] >= 0) close(peerEnd[index]);
    peerEnd[index] = pair[1];
    received[index].clear();
}

// A loopback connection from `source` to the listener, with the input already sent:
// the kernel completes it at once, and the server accepts it on its next turn.
void connectPeer(const char* source, const uint8_t* data, size_t size) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket", strerror(errno));
    int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    // Thousands of connections a second must not fill the machine's loopback ports
    // with TIME_WAIT, which would keep others' tests from binding: this end is only
    // ever closed with a reset, and never says end of stream, so neither end waits.
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) fail("bind", strerror(errno));
    // Waited for with poll: libFuzzer's timeout alarm would interrupt a blocking
    // connect.
    if (connect(fd, reinterpret_cast<sockaddr*>(&listenerAddress), sizeof listenerAddress) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) fail("connect", strerror(errno));
        pollfd wait{fd, POLLOUT, 0};
        for (int tries = 0; tries < 100 && poll(&wait, 1, 100) <= 0; ++tries) {
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0 || !(wait.revents & POLLOUT))
            fail("connect", strerror(error));
    }
    // The whole input fits in the send buffer, whatever the server has yet read.
    if (size > 0 && send(fd, data, size, MSG_NOSIGNAL) != ssize_t(size))
        fail("could not hand the input to the server", strerror(errno));
    peerEnd[0] = fd;
    received[0].clear();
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
    connectHost(1);
    connectHost(2);
    sendFrom(1, "{\"t\":\"hello\",\"name\":\"host1\",\"port\":2001}\n"
                "{\"t\":\"create\",\"name\":\"open room\"}\n");
    sendFrom(2, "{\"t\":\"hello\",\"name\":\"host2\",\"port\":2002}\n"
                "{\"t\":\"create\",\"name\":\"closed room\",\"pw\":\"secret\",\"tr\":\"relay\"}\n");
    if (!serveUntilQuiet(16) || roomPeers[1].room < 0 || roomPeers[2].room < 0) fail("the hosts could not set up", "");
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
        if (!host.inUse || host.serial != hostSerial[i] || host.sendFailed || roomPeers[i].away) return false;
        int r = roomPeers[i].room;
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
        const int room = roomPeers[i].room;
        if (!slot.inUse && (slot.fd != -1 || room != -1 || peerUploads[i] || slot.output.bytes.capacity() != 0))
            fail("a free slot that is not reset", std::to_string(i));
        if (slot.inUse && room >= 0) {
            if (room >= MAX_ROOMS || !rooms[room].inUse)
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
            if (member < 0 || member >= MAX_SLOTS || !slots[member].inUse || roomPeers[member].room != r)
                fail("a room member that is not in the room", room.code);
        }
    }
}

// Serves slot 0 until it is quiet or gone, judging every reply as it comes.
void serveInput() {
    int32_t serial = slots[0].inUse ? slots[0].serial : 0;
    for (int turn = 0; turn < MAX_TURNS; ++turn) {
        int ready = runTurn(0);
        for (int i = 0; i < PEERS; ++i) drainPeer(i);
        checkInvariants();
        judgeLines(0);
        if (serial == 0 && slots[0].inUse) serial = slots[0].serial;  // just accepted
        if (ready <= 0 || (serial != 0 && (!slots[0].inUse || slots[0].serial != serial))) break;
    }
}

// The server's own listener, on loopback only, on a port the kernel picks.
void openLoopbackListener() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket", strerror(errno));
    listenerAddress.sin_family = AF_INET;
    listenerAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof listenerAddress;
    if (bind(fd, reinterpret_cast<sockaddr*>(&listenerAddress), length) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&listenerAddress), &length) != 0)
        fail("listen", strerror(errno));
    process.listenSocket = fd;
}

// A folder of our own for the log store, the admin socket and the ban file, in
// memory when the machine has that: uploads are written and synced, and a disk would
// make them the slowest part of the run.
std::string makeWorkFolder() {
    struct stat shm {};
    std::string pattern = stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm" : "/tmp";
    pattern += "/qorn_fuzz_XXXXXX";
    if (!mkdtemp(pattern.data())) fail("mkdtemp", strerror(errno));
    return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    signal(SIGPIPE, SIG_IGN);
    config.quiet = true;
    workFolder = makeWorkFolder();
    logFolder = workFolder + "/logs";  // the ban file goes beside it
    config.logFolder = logFolder;
    ensureLogFolder();
    atexit([] {
        std::string command = "rm -rf '" + workFolder + "'";
        if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", workFolder.c_str());
    });
    roomCodeRandom = countingRandom;
    config.adminSocket = workFolder + "/admin.sock";
    if (!openAdmin().empty()) fail("admin socket", config.adminSocket);
    adminReply(std::string("{\"t\":\"ban\",\"address\":\"") + BANNED_ADDRESS + "\"}");
    openLoopbackListener();
    if (!openLoop()) fail("epoll", strerror(errno));
    setUpHosts();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (!hostsIntact()) setUpHosts();
    // Back to the state after the set-up: the rooms as they were (relay clocks
    // included), and the code generator where the set-up left it.
    memcpy(static_cast<void*>(rooms), roomsAfterSetUp, sizeof rooms);
    srand(1);
    for (int i = 0; i < setUpDraws; ++i) rand();

    // Handed over in one piece; receives of RECV_CHUNK bytes then cut it at arbitrary
    // places, lines included.
    const uint8_t control = data[0];
    const Source& source = SOURCES[control & 7];
    config.maxPerAddress = source.cap;
    connectPeer(source.address, data + 1, size - 1);
    serveInput();
    if ((control & GREETING_RUNS_OUT) && slots[0].inUse) {
        closeSilentConnections(monotonicMs() + GREETING_DEADLINE_MS);
        serveInput();
    }
    // The peer goes away (with a reset, see connectPeer).
    drainPeer(0);
    judgeLines(0);
    close(peerEnd[0]);
    peerEnd[0] = -1;
    if (slots[0].inUse) {
        int32_t serial = slots[0].serial;
        for (int turn = 0; turn < 16 && slots[0].inUse && slots[0].serial == serial; ++turn) runTurn(0);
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
    logStore.uploadCount = 0;
    logStore.uploadBytes = 0;
    resetStoreReread();
    closeStoreFolder();       // the folder was removed and made again
    uploadState.placeBucket = PlaceBucket{};
    uploadState.history.clear();  // else the per-address limit would refuse every later upload
    resetRoomGuards();      // else 20 wrong passwords would lock every later input out
    resetFairShares();
    resetConsoleLimits();
    return 0;
}
