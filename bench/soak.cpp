// The soak: 150 clients keep the real server busy for a bounded time with a seeded mix
// of valid and invalid traffic, then the server is judged from outside.
//
//   soak [seconds, default 120] [seed, default 1] [--server <binary>] [--no-uploads] [--sanitized]
//        [--upgrade-every SECONDS]
//
// --upgrade-every: every SECONDS the server is asked, on its admin socket, to hand itself
// over to its own binary while every episode keeps running. Each reply must say
// "upgraded" and come from a new pid, the old process must exit 0, and the end is
// judged against the newest process. The soak asks to be the subreaper of its
// descendants, so that each new process, orphaned when the old one exits, is its child.
//
// --sanitized: the server binary was built with AddressSanitizer, whose quarantine and
// shadow memory make its resident size meaningless; the memory bound is not judged.
//
// Each client is a thread that runs episodes one after another, its choices drawn from
// its own generator seeded from the seed and its number, so a seed gives the same mix
// of episodes (the interleaving between threads is the machine's):
//   chatter   hello, ping, list, malformed and mistyped lines, unknown types, a second hello
//   host      create with or without password, direct/steam/relay, lock, away, then leave
//             or vanish
//   joiner    join a listed room with the right or a wrong password, away, leave or vanish
//   long      a line over 8192 bytes (the server must drop the peer), or one just under it
//   relay     a relay room, pipes that carry checked bytes both ways, then a broken end,
//             a leaving host or a vanished joiner; sometimes a pipe with a forged token
//   upload    uploads that complete (their bytes are remembered) and uploads that break:
//             a vanished peer, a bad chunk, an early logend, a chunk past its file
//   staller   a peer with a tiny window that floods requests and never reads, alone or
//             as a member of a room it joined; the server must drop it on its own
// Every episode ends with a ping that must be answered. Uploads come from changing
// loopback addresses (127.1.x.y), so the per-address limit does not stop them.
//
// With upgrades, 30% of uploads are spread over up to twice the interval (at most 40 s).
//
// At the end, with every client gone: the server must be alive and answer, list no
// room and no relay room in use, hold as many descriptors as before the soak, not have
// grown its resident memory beyond a small bound, and its log store must hold exactly
// the completed uploads, byte for byte. Exits 1 when any check fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/admin_client.h"
#include "tests/support/harness.h"

namespace {

using json = nlohmann::json;
using Rng = std::mt19937_64;

constexpr int CLIENTS = 150;
constexpr int REPLY_MS = 10000;          // longest wait for any one reply
constexpr long RSS_GROWTH_LIMIT_KIB = 4096;

struct SavedFile {
    std::string storedName;  // "f<i>_<safe name>"
    std::string bytes;
};

struct SavedUpload {
    std::string id;
    std::vector<SavedFile> files;
};

struct Tally {
    std::atomic<long> episodes[7] = {};
    std::atomic<long> lines{0};
    std::atomic<long> pipesLinked{0};
    std::atomic<long> relayBytesChecked{0};
    std::atomic<long> uploadsSaved{0};
    std::atomic<long> uploadsBroken{0};
    std::atomic<long> uploadsRefused{0};
    std::atomic<long> roomsCreated{0};
    std::atomic<long> joins{0};
    std::atomic<long> stallersDropped{0};
    std::atomic<long> refusedFull{0};  // "the server is full", or reset before an answer
    std::atomic<long> failures{0};
    std::mutex lock;
    std::vector<std::string> failureTexts;  // the first few
    std::vector<SavedUpload> saved;
};

const char* const EPISODE_NAMES[7] = {"chatter", "host", "joiner", "long", "relay", "upload", "staller"};
enum Episode { CHATTER, HOST, JOINER, LONG_LINE, RELAY, UPLOAD, STALLER };

Tally tally;
uint16_t serverPort = 0;
bool uploadsEnabled = true;
bool judgeMemory = true;
// With upgrades, some uploads are spread over up to this long, so that uploads are in
// progress when an upgrade comes: started ones are few past the first burst (the store
// gives out a hundred places an hour), and the others end in well under a second.
int slowUploadMs = 0;
// Relay episodes open up to five connections; with 150 clients holding one each, two
// at once keep the server within its 160 slots but for connections still closing.
std::atomic<int> relaysRunning{0};
constexpr int MAX_RELAYS_AT_ONCE = 2;

std::atomic<uint64_t> soakStartMs{0};  // 0 during the warm-up

// The time into the soak, so that a failure can be set beside the upgrades.
std::string stamp() {
    uint64_t start = soakStartMs;
    if (start == 0) return "warm-up";
    char text[32];
    snprintf(text, sizeof text, "%.2f s", double(qt::nowMs() - start) / 1000);
    return text;
}

void fail(const std::string& what) {
    ++tally.failures;
    // Appended piece by piece: gcc 12 warns falsely (-Wrestrict) of "[" + a string.
    std::string text = stamp();
    text.insert(0, 1, '[');
    text += "] ";
    text += what;
    std::lock_guard<std::mutex> hold(tally.lock);
    if (tally.failureTexts.size() < 20) tally.failureTexts.push_back(text);
}

int pick(Rng& rng, int below) { return int(rng() % uint64_t(below)); }
bool chance(Rng& rng, int percent) { return pick(rng, 100) < percent; }

std::string randomBytes(Rng& rng, size_t length) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = char(rng() & 0xFF);
    return bytes;
}

// The safe form of a name part as the log store writes it.
std::string safeName(const std::string& text, size_t maxLength) {
    std::string out;
    for (char c : text) {
        if (out.size() >= maxLength) break;
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        out += keep ? c : '_';
    }
    size_t dots = 0;
    while (dots < out.size() && out[dots] == '.') ++dots;
    out.erase(0, dots);
    return out.empty() ? "x" : out;
}

std::string passwordOf(const std::string& roomName) { return "pw-" + std::to_string(std::hash<std::string>{}(roomName) % 100000); }

std::unique_ptr<qt::Client> connectPlain() { return std::make_unique<qt::Client>(serverPort); }

// Closes with a reset instead of an orderly end: a peer that vanished.
void vanish(qt::Client& client) {
    if (client.fd < 0) return;
    linger hard{1, 0};
    setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    client.close();
}

void endConnection(Rng& rng, qt::Client& client) {
    if (chance(rng, 50)) vanish(client);
    else client.close();
}

bool sendLine(qt::Client& client, const json& message) {
    ++tally.lines;
    return client.send(message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

bool sendRaw(qt::Client& client, const std::string& bytes) {
    ++tally.lines;
    return client.send(bytes);
}

// The next message of that type, skipping the others (room updates, probes, pipe
// requests come in between); nothing after the time-out or a close.
std::optional<json> await(qt::Client& client, const std::string& type, int timeoutMs = REPLY_MS) {
    uint64_t deadline = qt::nowMs() + uint64_t(timeoutMs);
    for (int skipped = 0; skipped < 10000; ++skipped) {
        uint64_t now = qt::nowMs();
        if (now >= deadline) break;
        auto text = client.line(int(deadline - now));
        if (!text) break;
        json message = json::parse(*text, nullptr, false);
        if (!message.is_object()) {
            fail("a line from the server that is not a JSON object: " + text->substr(0, 200));
            continue;
        }
        if (message.value("t", "") == type) return message;
    }
    return std::nullopt;
}

// Either of two types (a reply or its refusal).
std::optional<json> awaitEither(qt::Client& client, const std::string& a, const std::string& b) {
    uint64_t deadline = qt::nowMs() + uint64_t(REPLY_MS);
    for (int skipped = 0; skipped < 10000; ++skipped) {
        uint64_t now = qt::nowMs();
        if (now >= deadline) break;
        auto message = client.message(int(deadline - now));
        if (!message) break;
        std::string t = message->value("t", "");
        if (t == a || t == b) return message;
    }
    return std::nullopt;
}

// Past its 160 slots the server answers "the server is full" and closes; when the
// peer's hello is already in, the close is a reset that may swallow that answer.
bool refusedAsFull(qt::Client& client, const std::optional<json>& reply) {
    bool full = reply ? reply->value("msg", "") == "the server is full" : client.closedWithin(1000);
    if (full) ++tally.refusedFull;
    return full;
}

// Ping and its pong: everything sent before has been handled.
bool sync(qt::Client& client, const char* where) {
    if (!sendLine(client, {{"t", "ping"}}) || !await(client, "pong")) {
        fail(std::string("no pong ") + where);
        return false;
    }
    return true;
}

bool greet(qt::Client& client, const std::string& name) {
    if (!client.connected()) {
        fail("could not connect");
        return false;
    }
    sendLine(client, {{"t", "hello"}, {"name", name}, {"port", 27600}});
    auto reply = awaitEither(client, "welcome", "error");
    if (reply && reply->value("t", "") == "welcome") return true;
    if (refusedAsFull(client, reply)) return false;
    fail(reply ? "hello refused: " + reply->dump() : "no welcome for " + name);
    return false;
}

void pause(Rng& rng, int maxMs) { usleep(useconds_t(pick(rng, maxMs + 1)) * 1000); }

// ---- episodes --------------------------------------------------------------

void chatter(Rng& rng, int id) {
    auto client = connectPlain();
    if (chance(rng, 5)) {  // a pipe with a forged token: refused, and the connection dropped
        sendLine(*client, {{"t", "pipe"}, {"tok", "0123456789abcdef"}});
        if (!client->closedWithin(REPLY_MS)) fail("a pipe with a forged token stayed open");
        return;
    }
    if (chance(rng, 30)) {
        sendLine(*client, {{"t", "ping"}});
        await(*client, "error");
    }
    const char* names[] = {"chat", "Zo\xc3\xab", "\xd0\x98\xd0\xb3\xd1\x80\xd0\xbe\xd0\xba", "a \"quoted\" \\ name",
                           "0123456789012345678901234567890123456789", "e\xcc\x81t\xc3\xa9"};
    if (!greet(*client, std::string(names[pick(rng, 6)]) + std::to_string(id))) return;
    int steps = 1 + pick(rng, 10);
    for (int s = 0; s < steps; ++s) {
        switch (pick(rng, 10)) {
            case 0: sendLine(*client, {{"t", "ping"}}); break;
            case 1: sendLine(*client, {{"t", "list"}}); break;
            case 2: sendRaw(*client, "{\"t\":\n"); break;
            case 3: sendRaw(*client, "[1,2,3]\n\"text\"\n\xff\xfe\n"); break;
            case 4: sendLine(*client, {{"t", "PING"}}); break;
            case 5: sendLine(*client, {{"t", "join"}, {"room", 7}}); break;
            case 6: sendLine(*client, {{"t", "hello"}, {"name", "again"}}); break;
            case 7: sendLine(*client, {{"t", "lock"}, {"on", "yes"}}); break;
            case 8: sendLine(*client, {{"t", "logchunk"}, {"d", "AAAA"}}); break;
            case 9: sendRaw(*client, std::string(1 + pick(rng, 64), ' ') + "\r\n"); break;
        }
        if (chance(rng, 30)) pause(rng, 20);
    }
    sync(*client, "after chatter");
    endConnection(rng, *client);
}

void host(Rng& rng, int id, int serialNumber) {
    auto client = connectPlain();
    if (!greet(*client, "host" + std::to_string(id))) return;
    std::string name = "soak " + std::to_string(id) + "-" + std::to_string(serialNumber);
    json create = {{"t", "create"}, {"name", name}};
    if (chance(rng, 40)) create["pw"] = passwordOf(name);
    const char* transports[] = {"", "direct", "steam", "relay"};
    const char* transport = transports[pick(rng, 4)];
    if (*transport) create["tr"] = transport;
    if (chance(rng, 50)) create["lan"] = json::array({"192.168.1." + std::to_string(1 + pick(rng, 250)), "10.0.0.5"});
    if (chance(rng, 30)) create["steam"] = "7656119800000" + std::to_string(pick(rng, 10000));
    sendLine(*client, create);
    auto reply = awaitEither(*client, "joined", "error");
    if (!reply) {
        fail("no answer to create");
        return;
    }
    if (reply->value("t", "") == "joined") {
        ++tally.roomsCreated;
        int steps = 1 + pick(rng, 8);
        for (int s = 0; s < steps; ++s) {
            switch (pick(rng, 4)) {
                case 0: sendLine(*client, {{"t", "lock"}, {"on", chance(rng, 50)}}); break;
                case 1: sendLine(*client, {{"t", "away"}, {"on", chance(rng, 50)}}); break;
                case 2: sendLine(*client, {{"t", "list"}}); break;
                case 3: sendLine(*client, {{"t", "create"}}); break;  // already in a room
            }
            pause(rng, 300);
        }
        if (!sync(*client, "in a hosted room")) return;
        if (chance(rng, 50)) {
            sendLine(*client, {{"t", "leave"}});
            if (!await(*client, "rooms")) fail("no rooms after leave");
            sync(*client, "after leaving a hosted room");
        }
    }
    endConnection(rng, *client);
}

void joiner(Rng& rng, int id) {
    auto client = connectPlain();
    if (!greet(*client, "joiner" + std::to_string(id))) return;
    sendLine(*client, {{"t", "list"}});
    auto list = await(*client, "rooms");
    if (!list) {
        fail("no room list");
        return;
    }
    json rooms = list->value("rooms", json::array());
    json join = {{"t", "join"}, {"room", "ZZZZ"}};
    if (!rooms.empty() && chance(rng, 90)) {
        const json& room = rooms[size_t(pick(rng, int(rooms.size())))];
        std::string code = room.value("id", "");
        if (chance(rng, 50)) {  // codes are compared without regard to case
            for (char& c : code) c = char(tolower(c));
        }
        join["room"] = code;
        if (room.value("pw", false)) join["pw"] = chance(rng, 75) ? passwordOf(room.value("name", "")) : "wrong";
    }
    sendLine(*client, join);
    auto reply = awaitEither(*client, "joined", "error");
    if (!reply) {
        fail("no answer to join");
        return;
    }
    if (reply->value("t", "") == "joined") {
        ++tally.joins;
        int steps = pick(rng, 6);
        for (int s = 0; s < steps; ++s) {
            sendLine(*client, {{"t", "away"}, {"on", chance(rng, 50)}});
            if (chance(rng, 30)) sendLine(*client, {{"t", "lock"}, {"on", true}});  // not the host
            pause(rng, 300);
        }
        if (!sync(*client, "in a joined room")) return;
        if (chance(rng, 50)) {
            // The host may have ended the room meanwhile: then it is "not in a room".
            sendLine(*client, {{"t", "leave"}});
            auto left = awaitEither(*client, "rooms", "error");
            if (!left || (left->value("t", "") == "error" && left->value("msg", "") != "you are not in a room"))
                fail("no rooms after a joiner's leave");
        }
    }
    sync(*client, "after joining");
    endConnection(rng, *client);
}

void longLine(Rng& rng, int id) {
    auto client = connectPlain();
    if (!greet(*client, "long" + std::to_string(id))) return;
    if (chance(rng, 60)) {
        std::string bytes = "{\"t\":\"ping\",\"pad\":\"" + std::string(8200 + size_t(pick(rng, 4000)), 'a');
        sendRaw(*client, bytes);
        if (!client->closedWithin(REPLY_MS)) fail("a line over 8192 bytes did not drop the peer");
        return;
    }
    // Just under the limit with its line feed: an ordinary line, answered.
    std::string bytes = "{\"t\":\"ping\",\"pad\":\"" + std::string(8100, 'b') + "\"}\n";
    sendRaw(*client, bytes);
    if (!await(*client, "pong")) fail("no pong to a long but legal line");
    endConnection(rng, *client);
}

struct PipeEnds {
    std::unique_ptr<qt::Client> joinerEnd;
    std::unique_ptr<qt::Client> hostEnd;
};

// Sends the bytes on one end and reads them back whole on the other.
bool carry(qt::Client& from, qt::Client& to, const std::string& bytes) {
    if (!from.send(bytes)) return false;
    std::string got;
    uint64_t deadline = qt::nowMs() + uint64_t(REPLY_MS);
    char chunk[65536];
    while (got.size() < bytes.size() && qt::nowMs() < deadline) {
        pollfd p{to.fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(to.fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        got.append(chunk, size_t(n));
    }
    if (got != bytes) return false;
    tally.relayBytesChecked += long(bytes.size());
    return true;
}

void relayEpisode(Rng& rng, int id);

void relay(Rng& rng, int id) {
    if (++relaysRunning > MAX_RELAYS_AT_ONCE) {
        --relaysRunning;
        chatter(rng, id);
        return;
    }
    relayEpisode(rng, id);
    --relaysRunning;
}

void relayEpisode(Rng& rng, int id) {
    auto hostConnection = connectPlain();
    auto joinerConnection = connectPlain();
    if (!greet(*hostConnection, "rhost" + std::to_string(id)) || !greet(*joinerConnection, "rjoin" + std::to_string(id)))
        return;
    sendLine(*hostConnection, {{"t", "create"}, {"tr", "relay"}, {"name", "relay " + std::to_string(id)}});
    auto created = awaitEither(*hostConnection, "joined", "error");
    if (!created) {
        fail("no answer to a relay create");
        return;
    }
    if (created->value("t", "") != "joined") {  // every relay room is taken just now
        sync(*hostConnection, "after a refused relay room");
        return;
    }
    ++tally.roomsCreated;
    std::string hostToken = created->value("ptok", "");
    sendLine(*joinerConnection, {{"t", "join"}, {"room", created->value("id", "")}});
    auto joined = awaitEither(*joinerConnection, "joined", "error");
    if (!joined || joined->value("t", "") != "joined") {
        fail("could not join a fresh relay room");
        return;
    }
    ++tally.joins;
    std::string joinerToken = joined->value("ptok", "");

    std::vector<PipeEnds> pipes;
    int count = 1 + pick(rng, 2);
    for (int p = 0; p < count; ++p) {
        PipeEnds pipe;
        pipe.joinerEnd = connectPlain();
        sendLine(*pipe.joinerEnd, {{"t", "pipe"}, {"tok", joinerToken}});
        auto request = await(*hostConnection, "pipe", 3000);
        if (!request) {
            if (!refusedAsFull(*pipe.joinerEnd, std::nullopt)) fail("the host was not asked for a pipe");
            return;
        }
        if (chance(rng, 10)) {  // the host's game never answers this one
            pipes.push_back(std::move(pipe));
            continue;
        }
        pipe.hostEnd = connectPlain();
        sendLine(*pipe.hostEnd, {{"t", "pipe"}, {"tok", hostToken}, {"id", request->value("id", 0u)}});
        auto a = pipe.joinerEnd->line(REPLY_MS);
        auto b = pipe.hostEnd->line(REPLY_MS);
        if (a != R"({"t":"piped"})" || b != R"({"t":"piped"})") {
            bool full = b && b->find("the server is full") != std::string::npos;
            if (full) ++tally.refusedFull;
            else fail("a pipe did not link");
            return;
        }
        ++tally.pipesLinked;
        for (int round = pick(rng, 4); round >= 0; --round) {
            if (!carry(*pipe.joinerEnd, *pipe.hostEnd, randomBytes(rng, 1 + size_t(pick(rng, 32768)))) ||
                !carry(*pipe.hostEnd, *pipe.joinerEnd, randomBytes(rng, 1 + size_t(pick(rng, 32768))))) {
                fail("bytes through a pipe did not arrive whole");
                return;
            }
        }
        pipes.push_back(std::move(pipe));
    }

    switch (pick(rng, 4)) {
        case 0: {  // one end breaks: the server closes its partner
            PipeEnds& pipe = pipes[size_t(pick(rng, int(pipes.size())))];
            if (pipe.hostEnd) {
                if (chance(rng, 50)) vanish(*pipe.joinerEnd);
                else vanish(*pipe.hostEnd);
                qt::Client& other = pipe.joinerEnd->connected() ? *pipe.joinerEnd : *pipe.hostEnd;
                if (!other.closedWithin(REPLY_MS)) fail("the partner of a broken pipe end stayed open");
            }
            break;
        }
        case 1:  // the host leaves: the room and all its pipes end
            sendLine(*hostConnection, {{"t", "leave"}});
            for (PipeEnds& pipe : pipes) {
                if (!pipe.joinerEnd->closedWithin(REPLY_MS)) fail("a pipe outlived its room");
            }
            break;
        case 2:  // the joiner vanishes: its pipes end
            vanish(*joinerConnection);
            for (PipeEnds& pipe : pipes) {
                if (pipe.hostEnd && !pipe.hostEnd->closedWithin(REPLY_MS)) fail("a pipe outlived its joiner");
            }
            break;
        default:  // everybody just goes, in no particular order
            break;
    }
    for (PipeEnds& pipe : pipes) {
        if (pipe.joinerEnd) endConnection(rng, *pipe.joinerEnd);
        if (pipe.hostEnd) endConnection(rng, *pipe.hostEnd);
    }
    endConnection(rng, *joinerConnection);
    endConnection(rng, *hostConnection);
}

void upload(Rng& rng, int id, int serialNumber) {
    char source[32];
    snprintf(source, sizeof source, "127.1.%d.%d", id % 250, 1 + serialNumber % 250);
    auto client = std::make_unique<qt::Client>(serverPort, source);
    std::string player = chance(rng, 30) ? "Zo\xc3\xab/" + std::to_string(id) : "up" + std::to_string(id);
    if (!greet(*client, player)) return;
    int fileCount = 1 + pick(rng, 3);
    std::vector<SavedFile> files;
    json list = json::array();
    const char* names[] = {"game log.txt", "../../etc/passwd", ".hidden", "crash.dmp", "\xd0\xbb\xd0\xbe\xd0\xb3.txt"};
    for (int f = 0; f < fileCount; ++f) {
        std::string name = names[pick(rng, 5)];
        SavedFile file{"f" + std::to_string(f) + "_" + safeName(name, 60), randomBytes(rng, 1 + size_t(pick(rng, 49152)))};
        list.push_back({{"name", name}, {"size", file.bytes.size()}});
        files.push_back(std::move(file));
    }
    sendLine(*client, {{"t", "logbegin"}, {"files", list}, {"desc", "soak " + std::to_string(serialNumber)}, {"info", "soak"}});
    auto ready = awaitEither(*client, "logready", "error");
    if (!ready) {
        fail("no answer to logbegin");
        return;
    }
    if (ready->value("t", "") != "logready") {
        ++tally.uploadsRefused;
        sync(*client, "after a refused upload");
        endConnection(rng, *client);
        return;
    }
    int breakAt = chance(rng, 60) ? -1 : pick(rng, fileCount);  // file in which it breaks
    int how = pick(rng, 4);
    useconds_t chunkPauseUs = 0;
    if (slowUploadMs > 0 && chance(rng, 30)) {
        size_t bytes = 0;
        for (const SavedFile& file : files) bytes += file.bytes.size();
        size_t chunks = 1 + bytes / 1300;  // chunks are 1300 bytes on average
        chunkPauseUs = useconds_t(std::min<uint64_t>(uint64_t(pick(rng, slowUploadMs)) * 1000 / chunks, 2000000));
    }
    for (int f = 0; f < fileCount; ++f) {
        const std::string& bytes = files[size_t(f)].bytes;
        size_t at = 0;
        size_t cut = f == breakAt ? bytes.size() / 2 : bytes.size();
        while (at < cut) {
            size_t n = std::min(cut - at, 1 + size_t(pick(rng, 2600)));
            sendLine(*client, {{"t", "logchunk"}, {"d", qt::base64Encode(bytes.substr(at, n))}});
            at += n;
            if (chunkPauseUs) usleep(chunkPauseUs);
        }
        if (f != breakAt) continue;
        ++tally.uploadsBroken;
        switch (how) {
            case 0: vanish(*client); return;
            case 1: sendLine(*client, {{"t", "logchunk"}, {"d", "!!!!"}}); break;
            case 2: sendLine(*client, {{"t", "logend"}}); break;
            case 3: {  // one byte past the end of the file, or a chunk over 2600 bytes
                size_t n = std::min(bytes.size() - at + 1, size_t(3000));
                sendLine(*client, {{"t", "logchunk"}, {"d", qt::base64Encode(std::string(n, 'x'))}});
                break;
            }
        }
        if (!await(*client, "error")) fail("a broken upload was not refused");
        sync(*client, "after a broken upload");
        endConnection(rng, *client);
        return;
    }
    sendLine(*client, {{"t", "logend"}});
    auto saved = awaitEither(*client, "logsaved", "error");
    if (!saved || saved->value("t", "") != "logsaved") {
        fail("a complete upload was not saved");
        return;
    }
    ++tally.uploadsSaved;
    {
        std::lock_guard<std::mutex> hold(tally.lock);
        tally.saved.push_back({saved->value("id", ""), std::move(files)});
    }
    sync(*client, "after an upload");
    endConnection(rng, *client);
}

// Never reads, with a 2 KB window and small segments so that the kernel holds little
// of what the server writes; asks for far more than the server may queue for it
// (6000 lists, each answered with at least 50 bytes). Sometimes it first joins a
// listed room, whose members must not notice. The server must close it by itself.
void staller(Rng& rng, int id) {
    int fd = qt::connectLoopback(serverPort, 2048, 536);
    if (fd < 0) return;
    std::string text = json{{"t", "hello"}, {"name", "staller" + std::to_string(id)}}.dump() + "\n";
    if (chance(rng, 50)) {
        // Join whatever open room a list would show: the code is guessed from nothing,
        // so most joins fail, which is also fine; the members' pings are checked anyway.
        text += json{{"t", "join"}, {"room", std::string(1, char('A' + pick(rng, 26))) + "BCD"}}.dump() + "\n";
    }
    for (int i = 0; i < 6000; ++i) text += "{\"t\":\"list\"}\n";
    tally.lines += 6002;
    size_t sent = 0;
    uint64_t deadline = qt::nowMs() + 20000;
    bool dropped = false;
    while (!dropped && qt::nowMs() < deadline) {
        if (sent < text.size()) {
            ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += size_t(n);
            else if (n < 0 && errno != EAGAIN) dropped = true;  // reset by the server
        }
        pollfd p{fd, POLLRDHUP, 0};
        if (poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) dropped = true;
    }
    close(fd);
    if (dropped) {
        ++tally.stallersDropped;
    } else {
        fail("a client that never reads was not dropped within 20 s");
    }
}

void runClient(int id, uint64_t seed, uint64_t endMs) {
    Rng rng(seed * 1000003u + uint64_t(id));
    for (int serialNumber = 0; qt::nowMs() < endMs; ++serialNumber) {
        int roll = pick(rng, 100);
        Episode episode = roll < 17 ? CHATTER : roll < 20 ? STALLER : roll < 40 ? HOST : roll < 62 ? JOINER
                        : roll < 70 ? LONG_LINE : roll < 85 ? RELAY : UPLOAD;
        if (episode == UPLOAD && !uploadsEnabled) episode = CHATTER;
        ++tally.episodes[episode];
        switch (episode) {
            case CHATTER: chatter(rng, id); break;
            case HOST: host(rng, id, serialNumber); break;
            case JOINER: joiner(rng, id); break;
            case LONG_LINE: longLine(rng, id); break;
            case RELAY: relay(rng, id); break;
            case UPLOAD: upload(rng, id, serialNumber); break;
            case STALLER: staller(rng, id); break;
        }
        pause(rng, 50);
    }
}

// ---- upgrades ----------------------------------------------------------------

struct UpgradeRecord {
    double atSeconds = 0;
    pid_t from = -1, to = -1;
    long takenMs = -1;   // as the new process reports it
    long replyMs = -1;   // from the request to the reply, as the soak saw it
    long oldRssKib = -1, newRssKib = -1;
    int oldFds = -1, newFds = -1;
    std::string counts;   // "37 connections, 5 rooms, 2 relay rooms, 1 upload", as the old one said
    std::string problem;  // empty when it went as it must
};

std::vector<UpgradeRecord> upgrades;

// Number -> what it is ("socket:[123]", "anon_inode:[eventpoll]", a path).
std::map<int, std::string> descriptorTable(pid_t pid) {
    std::map<int, std::string> table;
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string& name : qt::listDir(folder)) {
        char target[512] = {};
        ssize_t n = readlink((folder + "/" + name).c_str(), target, sizeof target - 1);
        table[atoi(name.c_str())] = n > 0 ? std::string(target, size_t(n)) : "?";
    }
    return table;
}

// The kind of a descriptor, without the inode that differs from one socket to the next.
std::string kindOf(const std::string& target) {
    size_t colon = target.find(":[");
    return colon == std::string::npos ? target : target.substr(0, colon);
}

// Whether the server's descriptors are back as they were at the start. Without an
// upgrade: as many as then. Across upgrades the newest process is a fresh program that
// got the tables' descriptors at their old numbers and opened its own: the tables' ones
// (sockets, files outside /dev) must be the same, number for number; of its own (stdio
// and the console, epoll, timers, the store worker's eventfd, the random device, the
// spare) it may hold fewer (what it opens at first use, and what the first process
// inherited from whoever started the soak, which a new one never gets), never more of
// a kind, so that nothing piles up from one upgrade to the next.
bool descriptorsBack(const std::map<int, std::string>& start, const std::map<int, std::string>& end, bool handedOver,
                     std::string& figures, std::vector<std::string>& differences) {
    if (!handedOver) {
        figures = std::to_string(start.size()) + " at start, " + std::to_string(end.size()) + " at the end";
        return start.size() == end.size();
    }
    auto tables = [](const std::string& target) {
        return target.rfind("socket:", 0) == 0 || (target.rfind("/", 0) == 0 && target.rfind("/dev/", 0) != 0);
    };
    std::map<int, std::string> tablesAtStart, tablesAtEnd;
    std::map<std::string, int> ownAtStart, ownAtEnd;
    for (const auto& [number, target] : start) {
        if (tables(target)) tablesAtStart[number] = kindOf(target);
        else ++ownAtStart[kindOf(target)];
    }
    for (const auto& [number, target] : end) {
        if (tables(target)) tablesAtEnd[number] = kindOf(target);
        else ++ownAtEnd[kindOf(target)];
    }
    bool ok = tablesAtStart == tablesAtEnd;
    for (const auto& [number, kind] : tablesAtStart) {
        auto there = tablesAtEnd.find(number);
        if (there == tablesAtEnd.end()) differences.push_back("the tables' " + std::to_string(number) + " " + kind + " is gone");
        else if (there->second != kind)
            differences.push_back("the tables' " + std::to_string(number) + " was " + kind + ", is " + there->second);
    }
    for (const auto& [number, kind] : tablesAtEnd)
        if (!tablesAtStart.count(number)) differences.push_back("the tables' " + std::to_string(number) + " " + kind + " is new");
    int ownStart = 0, ownEnd = 0;
    for (const auto& [kind, count] : ownAtStart) ownStart += count;
    for (const auto& [kind, count] : ownAtEnd) {
        ownEnd += count;
        auto before = ownAtStart.find(kind);
        int was = before == ownAtStart.end() ? 0 : before->second;
        if (count > was) {
            ok = false;
            differences.push_back("its own " + kind + ": " + std::to_string(count) + ", " + std::to_string(was) + " at start");
        }
    }
    figures = std::to_string(start.size()) + " at start, " + std::to_string(end.size()) + " at the end; the tables' " +
              std::to_string(tablesAtStart.size()) + " and " + std::to_string(tablesAtEnd.size()) + ", its own " +
              std::to_string(ownStart) + " and " + std::to_string(ownEnd);
    return ok;
}

// The last lines of the console, for a failure's report.
std::string consoleTail(qt::Server& server, int lines) {
    std::string text = server.console();
    size_t at = text.size();
    for (int i = 0; i <= lines && at != std::string::npos && at > 0; ++i) at = text.rfind('\n', at - 1);
    return text.substr(at == std::string::npos ? 0 : at + 1);
}

// Asks for an upgrade on the operator's connection and follows it to the new process.
// On success server.pid is the new process's.
void upgradeOnce(qt::Server& server, std::unique_ptr<qt::Admin>& admin, const std::string& adminPath) {
    UpgradeRecord record;
    record.atSeconds = double(qt::nowMs() - soakStartMs) / 1000;
    record.from = server.pid;
    record.oldRssKib = qt::statusKib(server.pid, "VmRSS");
    record.oldFds = qt::openDescriptors(server.pid);
    size_t upgradedBefore = server.countConsole("upgraded from ");
    if (!admin || admin->fd < 0) {
        admin = std::make_unique<qt::Admin>(adminPath);
        if (admin->fd < 0) {
            record.problem = "the admin socket refused the connection";
            upgrades.push_back(record);
            return;
        }
    }
    uint64_t asked = qt::nowMs();
    std::string reply = admin->send("{\"t\":\"upgrade\"}\n") ? admin->line(10000) : "<not sent>";
    record.replyMs = long(qt::nowMs() - asked);
    json answer = json::parse(reply, nullptr, false);
    bool upgraded = answer.is_object() && answer.value("t", "") == "upgraded";
    if (reply == "<closed>" || reply == "<not sent>") admin.reset();  // the next upgrade asks on a new one
    auto note = [&](const std::string& what) { record.problem += (record.problem.empty() ? "" : "; ") + what; };
    // The old process's end: it must exit 0 once the new one took over, and only then.
    int status = -1;
    pid_t done = 0;
    uint64_t deadline = qt::nowMs() + (upgraded ? 10000 : 2000);
    while ((done = waitpid(record.from, &status, WNOHANG)) == 0 && qt::nowMs() < deadline) usleep(2000);
    bool oldEnded = done == record.from;
    if (upgraded) {
        record.to = pid_t(answer.value("pid", -1));
        record.takenMs = answer.value("ms", -1L);
        if (record.to <= 0 || record.to == record.from) note("the reply names no new pid: " + reply);
        if (!oldEnded) note("the old process did not exit");
    } else {
        note("the reply to the upgrade: " + reply.substr(0, 300));
        if (oldEnded) {  // it went through all the same: follow the new one the console names
            std::string console = server.console();
            size_t at = console.rfind("upgrading to ");
            size_t pidAt = at == std::string::npos ? at : console.find("(pid ", at);
            if (pidAt != std::string::npos) record.to = pid_t(atol(console.c_str() + pidAt + 5));
            note("the old process ended all the same");
        }
    }
    if (oldEnded && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
        note(std::string("the old process ended with ") +
             (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                  : "status " + std::to_string(WEXITSTATUS(status))));
    if (oldEnded && record.to > 0 && record.to != record.from) {
        server.pid = record.to;  // ours to follow, judge and stop, as the subreaper
        if (!server.waitCount("upgraded from ", upgradedBefore + 1, 3000)) note("no \"upgraded from\" on the console");
        if (kill(record.to, 0) != 0) note("the new process is not running");
        std::string console = server.console();
        std::string said = "(pid " + std::to_string(record.to) + "): ";
        size_t at = console.rfind(said);
        if (at != std::string::npos) record.counts = console.substr(at + said.size(), console.find('\n', at) - at - said.size());
        record.newRssKib = qt::statusKib(record.to, "VmRSS");
        record.newFds = qt::openDescriptors(record.to);
    }
    if (!record.problem.empty()) {
        printf("upgrade at %.1f s FAILED: %s\n--- console ---\n%s---\n", record.atSeconds, record.problem.c_str(),
               consoleTail(server, 12).c_str());
    } else {
        printf("upgrade at %5.1f s: pid %d -> %d, %s; taken in %ld ms, reply after %ld ms; %d descriptors -> %d, "
               "%.2f MiB -> %.2f\n",
               record.atSeconds, int(record.from), int(record.to), record.counts.c_str(), record.takenMs,
               record.replyMs, record.oldFds, record.newFds, double(record.oldRssKib) / 1024,
               double(record.newRssKib) / 1024);
    }
    fflush(stdout);
    upgrades.push_back(record);
}

// ---- the judgement ---------------------------------------------------------

bool check(bool ok, const char* what, const std::string& figures) {
    printf("  %-4s %-44s %s\n", ok ? "ok" : "FAIL", what, figures.c_str());
    return ok;
}

bool checkStore(const std::string& logDir, std::string& figures) {
    std::map<std::string, const SavedUpload*> expected;
    for (const SavedUpload& upload : tally.saved) expected[upload.id] = &upload;
    std::vector<std::string> folders = qt::listDir(logDir);
    bool ok = folders.size() == expected.size();
    long bytes = 0;
    std::string problem;
    for (const std::string& folder : folders) {
        auto found = expected.find(folder);
        if (found == expected.end()) {
            ok = false;
            if (problem.empty()) problem = "; unexpected " + folder;
            continue;
        }
        std::vector<std::string> names = qt::listDir(logDir + "/" + folder);
        size_t wanted = found->second->files.size() + 1;  // and info.txt
        if (names.size() != wanted) {
            ok = false;
            if (problem.empty()) problem = "; wrong files in " + folder;
        }
        for (const SavedFile& file : found->second->files) {
            std::string stored = qt::readFile(logDir + "/" + folder + "/" + file.storedName);
            if (stored != file.bytes) {
                ok = false;
                if (problem.empty()) problem = "; bytes differ in " + folder + "/" + file.storedName;
            }
            bytes += long(stored.size());
        }
    }
    figures = std::to_string(folders.size()) + " folders for " + std::to_string(expected.size()) + " saved uploads, " +
              std::to_string(bytes) + " bytes compared" + problem;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> positional;
    std::string binary;
    int upgradeEvery = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--server" && i + 1 < argc) binary = argv[++i];
        else if (arg == "--no-uploads") uploadsEnabled = false;
        else if (arg == "--sanitized") judgeMemory = false;
        else if (arg == "--upgrade-every" && i + 1 < argc) upgradeEvery = atoi(argv[++i]);
        else positional.push_back(arg);
    }
    int seconds = positional.size() > 0 ? atoi(positional[0].c_str()) : 120;
    uint64_t seed = positional.size() > 1 ? strtoull(positional[1].c_str(), nullptr, 10) : 1;
    if (seconds <= 0) seconds = 120;

    qt::ServerOptions options;
    options.binary = binary;
    options.args = {"--max-per-address", "0"};  // 150 clients, all from 127.0.0.1
    std::string adminFolder, adminPath;
    if (upgradeEvery > 0) {
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
            perror("soak: PR_SET_CHILD_SUBREAPER");
            return 1;
        }
        slowUploadMs = std::min(2 * upgradeEvery, 40) * 1000;
        adminFolder = qt::makeTempDir();
        adminPath = adminFolder + "/admin.sock";
        options.args.insert(options.args.end(), {"--admin-socket", adminPath});
    }
    qt::Server server(options);
    serverPort = server.port;
    // The operator's connection that asks for every upgrade stays open throughout: it is
    // handed over too, and counted among the descriptors at the start and at the end.
    std::unique_ptr<qt::Admin> admin;
    if (upgradeEvery > 0) admin = std::make_unique<qt::Admin>(adminPath);
    {
        // Warm-up, so that the count below is of a server that is serving: the first
        // relay token opens the random device, and the first saved upload starts the
        // store's worker and its eventfd; both stay open.
        Rng rng(seed);
        relayEpisode(rng, 999);
        for (int i = 0; uploadsEnabled && i < 20 && tally.uploadsSaved == 0; ++i) upload(rng, 999, i);
    }
    usleep(300000);
    std::map<int, std::string> startTable = descriptorTable(server.pid);
    long startRss = qt::statusKib(server.pid, "VmRSS");
    const pid_t firstPid = server.pid;
    printf("soak: %d clients for %d s, seed %llu, server %s (pid %d), %u cores", CLIENTS, seconds,
           (unsigned long long)seed, binary.empty() ? "as built" : binary.c_str(), int(server.pid),
           std::thread::hardware_concurrency());
    if (upgradeEvery > 0) printf(", an upgrade to itself every %d s", upgradeEvery);
    printf("\n");
    fflush(stdout);

    uint64_t start = qt::nowMs();
    soakStartMs = start;
    uint64_t nextUpgrade = upgradeEvery > 0 ? start + uint64_t(upgradeEvery) * 1000 : UINT64_MAX;
    uint64_t endMs = start + uint64_t(seconds) * 1000;
    std::vector<std::thread> clients;
    for (int id = 0; id < CLIENTS; ++id) clients.emplace_back(runClient, id, seed, endMs);
    long midRss = -1;
    while (qt::nowMs() < endMs) {
        usleep(200000);
        if (midRss < 0 && qt::nowMs() > start + uint64_t(seconds) * 250) midRss = qt::statusKib(server.pid, "VmRSS");
        if (!server.alive()) break;
        if (qt::nowMs() >= nextUpgrade && qt::nowMs() < endMs) {
            upgradeOnce(server, admin, adminPath);
            nextUpgrade = qt::nowMs() + uint64_t(upgradeEvery) * 1000;
        }
    }
    for (auto& client : clients) client.join();
    double elapsed = double(qt::nowMs() - start) / 1000;

    // Every client has gone; give the server a moment to see the last ends.
    for (int i = 0; i < 50; ++i) {
        std::string figures;
        std::vector<std::string> differences;
        if (descriptorsBack(startTable, descriptorTable(server.pid), upgradeEvery > 0, figures, differences)) break;
        usleep(100000);
    }
    long endRss = qt::statusKib(server.pid, "VmRSS");
    long peakRss = qt::statusKib(server.pid, "VmHWM");

    long episodes = 0;
    for (auto& count : tally.episodes) episodes += count;
    printf("\n%ld episodes in %.1f s:", episodes, elapsed);
    for (int e = 0; e < 7; ++e) printf(" %s %ld", EPISODE_NAMES[e], tally.episodes[e].load());
    printf("\n%ld lines sent, %ld rooms created, %ld joins, %ld pipes linked, %.1f MiB relayed and checked\n",
           tally.lines.load(), tally.roomsCreated.load(), tally.joins.load(), tally.pipesLinked.load(),
           double(tally.relayBytesChecked.load()) / 1048576);
    printf("uploads: %ld saved, %ld broken on purpose, %ld refused (limits)%s\n", tally.uploadsSaved.load(),
           tally.uploadsBroken.load(), tally.uploadsRefused.load(), uploadsEnabled ? "" : " -- uploads left out");
    printf("clients that never read, dropped by the server: %ld\n", tally.stallersDropped.load());
    printf("connections refused as full (over 160 at a moment): %ld\n", tally.refusedFull.load());
    int upgradesDone = 0;
    std::vector<long> taken;
    for (const UpgradeRecord& record : upgrades) {
        if (record.problem.empty()) ++upgradesDone;
        if (record.takenMs >= 0) taken.push_back(record.takenMs);
    }
    std::sort(taken.begin(), taken.end());
    char upgradeFigures[200] = "";
    if (upgradeEvery > 0) {
        snprintf(upgradeFigures, sizeof upgradeFigures, "%d of %zu as they must", upgradesDone, upgrades.size());
        printf("upgrades: %d of %zu as they must; taken in %ld-%ld ms (median %ld); judged against pid %d, "
               "process %zu counting from pid %d\n",
               upgradesDone, upgrades.size(), taken.empty() ? -1 : taken.front(), taken.empty() ? -1 : taken.back(),
               taken.empty() ? -1 : taken[taken.size() / 2], int(server.pid), upgrades.size() + 1, int(firstPid));
    }
    printf("\n");

    bool ok = true;
    if (upgradeEvery > 0)
        ok &= check(upgradesDone == int(upgrades.size()) && !upgrades.empty(), "every upgrade taken, old exited 0",
                    upgradeFigures);
    bool alive = server.alive();
    ok &= check(alive, "server alive", alive ? "" : "it died");
    std::string answer;
    bool answers = false, noRooms = false, noRelay = false;
    if (alive) {
        qt::Client probe(server.port);
        std::string welcome = probe.hello("judge");
        json value = json::parse(welcome, nullptr, false);
        answers = value.is_object() && value.value("t", "") == "welcome" && probe.sendLine({{"t", "ping"}}) &&
                  probe.line() == R"({"t":"pong"})";
        noRooms = value.is_object() && value.contains("rooms") && value["rooms"].empty();
        noRelay = value.is_object() && value.contains("relay") && value["relay"].value("used", -1) == 0;
        answer = welcome.substr(0, 160);
    }
    ok &= check(answers, "server answers hello and ping", "");
    ok &= check(noRooms, "every room gone", noRooms ? "" : answer);
    ok &= check(noRelay, "no relay room in use", noRelay ? "" : answer);
    std::string descriptorFigures;
    std::vector<std::string> descriptorDifferences;
    bool descriptorsOk = alive && descriptorsBack(startTable, descriptorTable(server.pid), upgradeEvery > 0,
                                                  descriptorFigures, descriptorDifferences);
    ok &= check(descriptorsOk, "open descriptors back to the start", descriptorFigures);
    for (const std::string& line : descriptorDifferences) printf("       %s\n", line.c_str());
    char memory[160];
    snprintf(memory, sizeof memory, "%.2f MiB at start, %.2f after a quarter, %.2f at the end (peak %.2f)",
             double(startRss) / 1024, double(midRss) / 1024, double(endRss) / 1024, double(peakRss) / 1024);
    if (judgeMemory) {
        ok &= check(endRss >= 0 && endRss - startRss <= RSS_GROWTH_LIMIT_KIB,
                    "resident memory within 4 MiB of the start", memory);
    } else {
        printf("  %-4s %-44s %s\n", "--", "resident memory (not judged: sanitized)", memory);
    }
    std::string storeFigures;
    ok &= check(checkStore(server.logDir, storeFigures), "log store holds exactly the saved uploads", storeFigures);
    ok &= check(tally.failures == 0, "no failed expectation during the soak", std::to_string(tally.failures.load()));
    for (const std::string& text : tally.failureTexts) printf("       %s\n", text.c_str());
    int status = alive ? server.stop() : -1;
    ok &= check(status == 0, "server stops with status 0", std::to_string(status));
    if (!adminFolder.empty()) {
        admin.reset();
        qt::removeTree(adminFolder);
    }
    printf("\nsoak %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
