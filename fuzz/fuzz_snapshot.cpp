// The snapshot reader, fed arbitrary payloads against the server's own sections
// (wiring/snapshot_sections.h) while the tables hold live-looking state: a password
// room of four, a relay room with a linked pipe carrying bytes, an upload half sent,
// a line half received, a ban, an admin connection. A new binary reads what the old
// process wrote; a damaged snapshot must be refused whole.
//
// Checked for every input: a refused snapshot leaves every table exactly as it was
// (the tables written again give the same bytes as before), and an accepted one
// writes back to the very bytes it came as (nothing read is dropped or changed on
// the way in). After an accepted input the state of the set-up is read back in.
//
// The descriptors offered are every descriptor the harness holds open, as a new
// process holds every one it was sent, at its old number: a seed written by another
// run names low numbers that are open here too.
//
// QORN_SNAPSHOT_SEED=FILE writes the set-up's snapshot to FILE (the seed of
// fuzz/corpus/snapshot) and exits.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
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
#include <vector>

#include <nlohmann/json.hpp>

#include "operator/admin.h"
#include "operator/metrics_http.h"
#include "server/config.h"
#include "server/event_loop.h"
#include "server/slots.h"
#include "server/snapshot.h"
#include "uploads/log_store.h"
#include "wiring/snapshot_sections.h"

namespace {

using json = nlohmann::json;

constexpr int PEERS = 10;
int peerEnd[PEERS];
std::string received[PEERS];
std::string workFolder;
std::vector<int> openDescriptors;
std::string setUpBytes;  // the tables after the set-up, written
std::string current;     // the tables now, written
long acceptedInputs = 0, refusedInputs = 0;

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
    fprintf(stderr, "snapshot harness: %s %.300s\n", what, detail.c_str());
    abort();
}

std::string writeTables() {
    std::vector<int> named;
    return writeSnapshot(snapshotSections(), named);
}

void drainPeers() {
    char chunk[65536];
    for (int i = 0; i < PEERS; ++i) {
        for (;;) {
            ssize_t n = recv(peerEnd[i], chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0) break;
            received[i].append(chunk, size_t(n));
        }
    }
}

void serve(int turns) {
    for (int turn = 0; turn < turns; ++turn) {
        int ready = runTurn(0);
        drainPeers();
        if (ready <= 0) return;
    }
}

// A connection in slot `index`, as accepting one fills it.
void connectPeer(int index, const char* address) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) fail("socketpair", strerror(errno));
    occupySlot(index, pair[0], address);
    peerEnd[index] = pair[1];
}

void say(int index, const std::string& bytes) {
    if (send(peerEnd[index], bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()))
        fail("send", strerror(errno));
    serve(64);
}

void sayLine(int index, const json& message) { say(index, message.dump() + "\n"); }

// The value of `key` in the first message of type `type` peer `index` received.
std::string valueOf(int index, const char* type, const char* key) {
    size_t start = 0;
    for (size_t at; (at = received[index].find('\n', start)) != std::string::npos; start = at + 1) {
        json message = json::parse(received[index].substr(start, at - start), nullptr, false);
        if (message.is_object() && message.value("t", "") == type && message.contains(key)) {
            const json& value = message[key];
            return value.is_string() ? value.get<std::string>() : value.dump();
        }
    }
    fail("no reply with", std::string(type) + "." + key + " in " + received[index]);
}

std::string base64(std::string_view bytes) {
    static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out += alphabet[(v >> k) & 63];
    }
    if (bytes.size() - i == 1) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
        for (int k = 18; k >= 6; k -= 6) out += alphabet[(v >> k) & 63];
        out += '=';
    }
    return out;
}

uint16_t freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("bind", strerror(errno));
    close(fd);
    return ntohs(address.sin_port);
}

void openListener() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0)
        fail("listen", strerror(errno));
    process.listenSocket = fd;
}

// Players, rooms, a relayed game and an upload, through the server's own handlers.
void setUp() {
    for (int i = 0; i < PEERS; ++i) peerEnd[i] = -1;
    const char* addresses[PEERS] = {"198.51.100.9", "203.0.113.7",  "203.0.113.8", "203.0.113.9", "198.51.100.20",
                                    "198.51.100.21", "198.51.100.21", "198.51.100.20", "192.0.2.44", "192.0.2.45"};
    for (int i = 0; i < PEERS; ++i) connectPeer(i, addresses[i]);
    // A password room of four.
    sayLine(0, {{"t", "hello"}, {"name", "Anna"}, {"port", 27600}});
    sayLine(0, {{"t", "create"}, {"name", "Friday"}, {"pw", "hunter2"}});
    std::string code = valueOf(0, "joined", "id");
    const char* names[3] = {"Ben", "Cleo", "Dag"};
    for (int i = 1; i <= 3; ++i) {
        sayLine(i, {{"t", "hello"}, {"name", names[i - 1]}, {"port", 27600 + i}});
        sayLine(i, {{"t", "join"}, {"room", code}, {"pw", "hunter2"}});
    }
    // A relay room with a linked pipe that has carried bytes.
    sayLine(4, {{"t", "hello"}, {"name", "Host"}, {"port", 27610}});
    sayLine(4, {{"t", "create"}, {"name", "relayed"}, {"tr", "relay"}});
    std::string relayCode = valueOf(4, "joined", "id");
    std::string hostToken = valueOf(4, "joined", "ptok");
    sayLine(5, {{"t", "hello"}, {"name", "Joiner"}, {"port", 27611}});
    sayLine(5, {{"t", "join"}, {"room", relayCode}});
    std::string joinerToken = valueOf(5, "joined", "ptok");
    sayLine(6, {{"t", "pipe"}, {"tok", joinerToken}});
    std::string pipe = valueOf(4, "pipe", "id");
    sayLine(7, {{"t", "pipe"}, {"tok", hostToken}, {"id", json::parse(pipe)}});
    say(6, std::string(3000, 'g'));
    say(7, std::string(1500, 'h'));
    // An upload half sent.
    sayLine(8, {{"t", "hello"}, {"name", "Uploader"}, {"port", 27620}});
    sayLine(8, {{"t", "logbegin"}, {"files", {{{"name", "game.log"}, {"size", 6000}}, {{"name", "mod.txt"}, {"size", 100}}}},
                {"desc", "crashed at load"}});
    std::string bytes(2600, 'x');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 + 3);
    sayLine(8, {{"t", "logchunk"}, {"d", base64(bytes)}});
    // A line half received, not yet said hello.
    say(9, "{\"t\":\"hello\",\"na");
    adminReply("{\"t\":\"ban\",\"address\":\"203.0.113.66\",\"for\":\"30m\",\"reason\":\"flood\"}");
    serve(64);
}

std::vector<int> descriptorsHeld() {
    std::vector<int> held;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) fail("/proc/self/fd", strerror(errno));
    int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = atoi(entry->d_name);
        if (fd != own) held.push_back(fd);
    }
    closedir(dir);
    return held;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    signal(SIGPIPE, SIG_IGN);
    config.quiet = true;
    char pattern[] = "/tmp/qorn_fuzz_snapshot_XXXXXX";
    if (!mkdtemp(pattern)) fail("mkdtemp", strerror(errno));
    workFolder = pattern;
    atexit([] {
        std::string command = "rm -rf '" + workFolder + "'";
        if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", workFolder.c_str());
    });
    config.logFolder = workFolder + "/logs";
    ensureLogFolder();
    config.adminSocket = workFolder + "/admin.sock";
    if (!openAdmin().empty()) fail("admin socket", config.adminSocket);
    config.metricsPort = freeLoopbackPort();
    openMetricsEndpoint();
    openListener();
    if (!openLoop()) fail("epoll", strerror(errno));
    setUp();
    openDescriptors = descriptorsHeld();
    setUpBytes = writeTables();
    current = setUpBytes;
    // The set-up's own snapshot reads back as it was written.
    std::string why;
    if (!readSnapshot(snapshotSections(), setUpBytes.data(), setUpBytes.size(), openDescriptors, why))
        fail("the set-up's snapshot is refused:", why);
    if (writeTables() != setUpBytes) fail("the set-up's snapshot does not read back as written");
    // How many inputs reached each side, so a run shows that both were searched.
    atexit([] { fprintf(stderr, "snapshot harness: %ld inputs accepted, %ld refused\n", acceptedInputs, refusedInputs); });
    if (const char* seed = getenv("QORN_SNAPSHOT_SEED")) {
        FILE* file = fopen(seed, "wb");
        if (!file || fwrite(setUpBytes.data(), 1, setUpBytes.size(), file) != setUpBytes.size() || fclose(file) != 0)
            fail("cannot write", seed);
        fprintf(stderr, "wrote %zu bytes of snapshot to %s\n", setUpBytes.size(), seed);
        exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* payload = reinterpret_cast<const char*>(data);
    std::string why;
    bool accepted = readSnapshot(snapshotSections(), payload, size, openDescriptors, why);
    std::string after = writeTables();
    if (!accepted) {
        ++refusedInputs;
        if (why.empty()) fail("a refusal without a reason");
        if (after != current) fail("a refused snapshot changed the tables:", why);
        return 0;
    }
    ++acceptedInputs;
    if (after != std::string_view(payload, size)) fail("an accepted snapshot does not write back as it came");
    if (!readSnapshot(snapshotSections(), setUpBytes.data(), setUpBytes.size(), openDescriptors, why))
        fail("the set-up's snapshot is refused after an accepted one:", why);
    current = writeTables();
    if (current != setUpBytes) fail("the set-up's snapshot does not read back after an accepted one");
    return 0;
}
