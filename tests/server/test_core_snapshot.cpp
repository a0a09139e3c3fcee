// The core tables through a snapshot: what a running server holds (connections with
// their queued output and held input, budgets in debt, console windows, refusals, the
// lobby's order, the listeners) reads back as it was written, the new loop's first
// turn serves it, and a damaged snapshot is refused with nothing of it in place.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectivity/relay.h"
#include "server/accept.h"
#include "server/config.h"
#include "server/console.h"
#include "server/console_limits.h"
#include "server/core_snapshot.h"
#include "server/envelope.h"
#include "server/event_loop.h"
#include "server/metrics.h"
#include "server/poller.h"
#include "server/request_budget.h"
#include "server/slot_output.h"
#include "server/slots.h"
#include "tests/support/slot_peers.h"

static_assert(SLOT_QUEUE_SNAPSHOT_BOUND == PIPE_QUEUE_CAPACITY,
              "a linked pipe end's queue is the largest a slot holds");
static_assert(SLOT_QUEUE_SNAPSHOT_BOUND >= OUTPUT_QUEUE_LIMIT);

namespace {

constexpr uint32_t LOBBY_TAG = 0x4C4F4259;

std::string writeCore(std::vector<int>& fds) {
    auto sections = coreSnapshotSections();
    return writeSnapshot(sections, fds);
}

bool readCore(const std::string& payload, const std::vector<int>& fds, std::string& why) {
    auto sections = coreSnapshotSections();
    return readSnapshot(sections, payload.data(), payload.size(), fds, why);
}

// A payload cut into its sections, to put a section of the test's own in.
struct Part {
    uint32_t tag = 0;
    std::string body;
};

std::vector<Part> splitSections(const std::string& payload) {
    std::vector<Part> parts;
    for (size_t at = 0; at + 12 <= payload.size();) {
        Part part;
        uint64_t length = 0;
        memcpy(&part.tag, payload.data() + at, 4);
        memcpy(&length, payload.data() + at + 4, 8);
        part.body = payload.substr(at + 12, size_t(length));
        at += 12 + size_t(length);
        parts.push_back(part);
    }
    return parts;
}

std::string joinSections(const std::vector<Part>& parts) {
    std::string payload;
    for (const Part& part : parts) {
        uint64_t length = part.body.size();
        payload.append(reinterpret_cast<const char*>(&part.tag), 4);
        payload.append(reinterpret_cast<const char*>(&length), 8);
        payload += part.body;
    }
    return payload;
}

// Where two payloads first differ, by section and offset within it; "" when they do not.
std::string firstDifference(const std::string& a, const std::string& b) {
    if (a == b) return "";
    std::vector<Part> left = splitSections(a), right = splitSections(b);
    for (size_t i = 0; i < left.size() && i < right.size(); ++i) {
        if (left[i].tag != right[i].tag) return "section " + std::to_string(i) + " has another tag";
        const std::string& x = left[i].body;
        const std::string& y = right[i].body;
        if (x == y) continue;
        size_t at = 0;
        while (at < x.size() && at < y.size() && x[at] == y[at]) ++at;
        char tag[5] = {};
        memcpy(tag, &left[i].tag, 4);
        return std::string("section ") + tag + " (reversed), byte " + std::to_string(at) + " of " +
               std::to_string(x.size()) + "/" + std::to_string(y.size());
    }
    return "a different number of sections";
}

// `bytes` put at `offset` of the section `tag`.
std::string patchSection(const std::string& payload, uint32_t tag, size_t offset, const std::string& bytes) {
    std::vector<Part> parts = splitSections(payload);
    for (Part& part : parts)
        if (part.tag == tag) part.body.replace(offset, bytes.size(), bytes);
    return joinSections(parts);
}

struct Due {
    int32_t index;
    uint32_t ready;
    int32_t serial;
};

// The lobby's section as a process with these slots due would write it.
std::string lobbyBody(const std::vector<Due>& due, uint8_t behind) {
    SnapshotWriter io;
    uint32_t count = uint32_t(due.size());
    io(count);
    for (Due d : due) {
        io(d.index);
        io(d.ready);
        io(d.serial);
    }
    io(behind);
    return io.bytes;
}

std::string withLobby(const std::string& payload, const std::string& body) {
    std::vector<Part> parts = splitSections(payload);
    for (Part& part : parts)
        if (part.tag == LOBBY_TAG) part.body = body;
    return joinSections(parts);
}

// What the test's end of a connection receives within a second.
std::string receiveFor(int fd, size_t wanted, int (*turn)() = nullptr) {
    std::string got;
    for (int round = 0; round < 200 && got.size() < wanted; ++round) {
        if (turn) turn();
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5) <= 0) continue;
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) break;
        got.append(chunk, size_t(n));
    }
    return got;
}

int loopbackListener(uint16_t& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    port = ntohs(address.sin_port);
    return fd;
}

class CoreSnapshot : public ::testing::Test {
protected:
    void SetUp() override {
        // The tables as this process began, named by no descriptor: reading it empties
        // every table the snapshot carries.
        std::vector<int> none;
        blank = writeCore(none);
        ASSERT_TRUE(none.empty());
    }
    void TearDown() override {
        std::string why;
        EXPECT_TRUE(readCore(blank, {}, why)) << why;
        for (int fd : opened) close(fd);
    }

    // Slot `index` on a socket pair, greeted when `name` is given; the test's end.
    int connect(int index, const char* address, const char* name) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) return -1;
        opened.push_back(pair[0]);
        opened.push_back(pair[1]);
        qt::acceptedSlot(index, pair[0], address, name);
        return pair[1];
    }
    int keep(int fd) {
        opened.push_back(fd);
        return fd;
    }
    static void holdLines(ClientSlot& slot, const std::string& bytes, bool complete) {
        memcpy(slot.lineBuffer, bytes.data(), bytes.size());
        slot.lineLength = uint32_t(bytes.size());
        slot.linesHeld = complete;
    }
    static void queueUnsent(ClientSlot& slot, const std::string& sent, const std::string& unsent) {
        std::string all = sent + unsent;
        slot.output.bytes.assign(all.begin(), all.end());
        slot.output.head = sent.size();
        slot.output.sinceMs = monotonicMs() - 1200;
    }

    // Many kinds of state at once, as a busy server holds them between two turns.
    void fillTables() {
        const uint64_t now = monotonicMs();
        config.maxPerAddress = 24;
        connect(0, "203.0.113.7", "alice");
        connect(3, "198.51.100.20", "bob");
        connect(5, "203.0.113.7", nullptr);
        connect(9, "127.0.0.1", "qorn_client");
        connect(42, "192.0.2.1", "carol");
        holdLines(slots[0], "{\"t\":\"ping\"}\n{\"t\":\"list\"}\n{\"t\":\"pi", true);
        holdLines(slots[3], "{\"t\":\"hel", false);
        queueUnsent(slots[3], "sent already\n", "{\"t\":\"room\",\"unsent\":1}\n");
        sendLatest(3, nlohmann::json{{"t", "roomstate"}, {"n", 4}}, LATEST_ROOM_STATE);
        // A linked pipe end's queue may hold more than a connection's bound.
        slots[42].kind = KIND_PIPE_LINKED;
        queueUnsent(slots[42], "", std::string(OUTPUT_QUEUE_LIMIT + 5000, 'g'));
        slots[5].kind = KIND_PIPE_WAITING;
        slots[9].connectionLineHeld = true;
        slots[9].healthCheck = true;
        slots[5].notReading = true;
        markSendFailed(slots[5]);
        chargeRequest(0, uint64_t(REQUEST_BUDGET_BURST) + 40000000, now);  // in debt for some 10 s
        chargeRequest(3, 4000, now);
        for (int i = 0; i < 13; ++i) showErrorLine(0);  // past its window: a summary, then hidden
        showErrorLine(42);
        for (int i = 0; i < 4; ++i) peerLineInBudget();
        metrics.connectionsAccepted = 51;
        metrics.connectionsRefused[REFUSED_FULL] = 3;
        metrics.connectionsRefused[REFUSED_BANNED] = 2;
        metrics.messagesReceived[MSG_PING] = 700;
        metrics.peersDropped[DROP_NOT_READING] = 1;
        metrics.startTime = 1700000000;
        reportRefusals(now);  // counted, its line due in 10 s
        listener = keep(loopbackListener(port));
        ASSERT_GE(listener, 0);
        process.listenSocket = listener;
        process.discoverySocket = keep(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        process.listeningPort = port;
        acceptShortOfDescriptors(listener, refuseFull);  // no spare: the listener pauses
        ASSERT_TRUE(listenerPaused(listener));
    }

    std::string blank;
    std::vector<int> opened;
    int listener = -1;
    uint16_t port = 0;
};

TEST_F(CoreSnapshot, EveryTableReadsBackAsWrittenAndOnlyUnsentBytesTravel) {
    fillTables();
    std::vector<int> fds;
    const std::string written = writeCore(fds);
    for (int index : {0, 3, 5, 9, 42})
        EXPECT_TRUE(std::find(fds.begin(), fds.end(), slots[index].fd) != fds.end()) << index;
    EXPECT_TRUE(std::find(fds.begin(), fds.end(), listener) != fds.end());
    EXPECT_TRUE(std::find(fds.begin(), fds.end(), process.discoverySocket) != fds.end());
    // Two slots owed service, the later one first, as a slice that ran out leaves them.
    const std::string first = withLobby(written, lobbyBody({{3, IO_READ, slots[3].serial},
                                                            {0, IO_READ | IO_WRITE, slots[0].serial}}, 1));
    const ClientSlot alice = slots[0];
    const int32_t counter = connectionCounter;
    const int discovery = process.discoverySocket;

    std::string why;
    ASSERT_TRUE(readCore(blank, {}, why)) << why;
    EXPECT_FALSE(slots[0].inUse);
    EXPECT_EQ(metrics.connectionsAccepted, 0u);
    EXPECT_EQ(process.listenSocket, -1);
    EXPECT_FALSE(listenerPaused(listener));

    ASSERT_TRUE(readCore(first, fds, why)) << why;
    EXPECT_TRUE(slots[0].inUse);
    EXPECT_EQ(slots[0].fd, alice.fd);
    EXPECT_EQ(slots[0].serial, alice.serial);
    EXPECT_STREQ(slots[0].name, "alice");
    EXPECT_STREQ(slots[0].address, "203.0.113.7");
    EXPECT_TRUE(slots[0].saidHello);
    EXPECT_EQ(slots[0].connectedAt, alice.connectedAt);
    EXPECT_EQ(slots[0].acceptedMs, alice.acceptedMs);
    EXPECT_EQ(slots[0].lastHeardMs, alice.lastHeardMs);
    EXPECT_EQ(std::string(slots[0].lineBuffer, slots[0].lineLength), "{\"t\":\"ping\"}\n{\"t\":\"list\"}\n{\"t\":\"pi");
    EXPECT_TRUE(slots[0].linesHeld);
    EXPECT_EQ(std::string(slots[3].lineBuffer, slots[3].lineLength), "{\"t\":\"hel");
    EXPECT_FALSE(slots[3].linesHeld);
    const std::string unsent(slots[3].output.bytes.begin(), slots[3].output.bytes.end());
    EXPECT_EQ(unsent, "{\"t\":\"room\",\"unsent\":1}\n{\"n\":4,\"t\":\"roomstate\"}\n");
    EXPECT_EQ(slots[3].output.head, 0u);
    EXPECT_EQ(slots[42].kind, KIND_PIPE_LINKED);
    EXPECT_EQ(queuedBytes(slots[42].output), OUTPUT_QUEUE_LIMIT + 5000);
    EXPECT_EQ(slots[5].kind, KIND_PIPE_WAITING);
    EXPECT_TRUE(slots[5].sendFailed && slots[5].notReading && slotsToReap);
    EXPECT_TRUE(slots[9].connectionLineHeld && slots[9].healthCheck);
    EXPECT_FALSE(slots[1].inUse);
    EXPECT_EQ(connectionCounter, counter);
    EXPECT_EQ(metrics.connectionsAccepted, 51u);
    EXPECT_EQ(metrics.messagesReceived[MSG_PING], 700u);
    EXPECT_EQ(metrics.startTime, 1700000000);
    EXPECT_EQ(process.listenSocket, listener);
    EXPECT_EQ(process.discoverySocket, discovery);
    EXPECT_EQ(process.listeningPort, port);
    EXPECT_TRUE(listenerPaused(listener));

    // Whatever a field above does not name is compared whole: the tables, written
    // again, are the same bytes.
    std::vector<int> again;
    EXPECT_EQ(firstDifference(writeCore(again), first), "");
    EXPECT_EQ(again, fds);
    // The loop that opens next keeps the lobby's order as the snapshot gave it.
    ASSERT_TRUE(openLoop());
    EXPECT_EQ(firstDifference(writeCore(again), first), "");
    closeLoop();
    // A look at a budget refills it, so these come after the comparison.
    EXPECT_TRUE(requestBudgetSpent(0, monotonicMs()));
    EXPECT_FALSE(requestBudgetSpent(3, monotonicMs()));
}

// The new loop's first turn registers every slot in use, sends what its queue held
// before anything new, and handles the lines that were held: a ping in flight is
// answered, after the bytes that were queued ahead of it.
TEST_F(CoreSnapshot, TheFirstTurnAfterTakingOverServesWhatWasQueuedAndHeld) {
    // A slot the old loop had served and registered long before: no change names it,
    // only the new loop's look at the whole table.
    const int other = connect(8, "127.0.0.1", "erin");
    ASSERT_TRUE(openLoop());
    runTurn(0);
    closeLoop();
    const int peer = connect(7, "127.0.0.1", "dave");
    queueUnsent(slots[7], "{\"t\":\"old\"}\n", "{\"t\":\"queued\"}\n");
    holdLines(slots[7], "{\"t\":\"ping\"}\n", true);
    listener = keep(loopbackListener(port));
    ASSERT_GE(listener, 0);
    process.listenSocket = listener;
    std::vector<int> fds;
    const std::string payload = writeCore(fds);

    std::string why;
    ASSERT_TRUE(readCore(blank, {}, why)) << why;
    ASSERT_TRUE(readCore(payload, fds, why)) << why;
    ASSERT_TRUE(openLoop());
    EXPECT_NE(watchToken(listener), 0u);
    const std::string expected = "{\"t\":\"queued\"}\n{\"t\":\"pong\"}\n";
    EXPECT_EQ(receiveFor(peer, expected.size(), [] { return runTurn(0); }), expected);
    // A slot that held nothing is watched too: its ping is read and answered.
    ASSERT_EQ(send(other, "{\"t\":\"ping\"}\n", 13, MSG_NOSIGNAL), 13);
    EXPECT_EQ(receiveFor(other, 13, [] { return runTurn(0); }), "{\"t\":\"pong\"}\n");
    closeLoop();
}

// A listener paused for lack of descriptors stays paused in the new process until its
// pause ends, and then accepts as before.
TEST_F(CoreSnapshot, APausedListenerKeepsItsPauseAcrossTheTakeover) {
    listener = keep(loopbackListener(port));
    ASSERT_GE(listener, 0);
    process.listenSocket = listener;
    acceptShortOfDescriptors(listener, refuseFull);
    std::vector<int> fds;
    // The pause ends a minute on (the first paused listener's end, after its
    // descriptor), so that however slowly this runs only the test ends it.
    const uint64_t pauseEnds = monotonicMs() + 60000;
    const std::string payload =
        patchSection(writeCore(fds), 0x41435054, 4, std::string(reinterpret_cast<const char*>(&pauseEnds), 8));
    std::string why;
    ASSERT_TRUE(readCore(blank, {}, why)) << why;
    ASSERT_TRUE(readCore(payload, fds, why)) << why;
    ASSERT_TRUE(openLoop());

    const int client = keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto inUse = [] {
        return std::count_if(std::begin(slots), std::end(slots), [](const ClientSlot& slot) { return slot.inUse; });
    };
    for (int turn = 0; turn < 5; ++turn) runTurn(1);
    EXPECT_EQ(inUse(), 0);

    resumeAccepting(pauseEnds);
    for (int turn = 0; turn < 50 && inUse() == 0; ++turn) runTurn(10);
    ASSERT_EQ(inUse(), 1);
    for (const ClientSlot& slot : slots)
        if (slot.inUse) keep(slot.fd);  // closed with the test's own
    closeLoop();
}

TEST_F(CoreSnapshot, EveryDamagedFormIsRefusedAndNothingIsCommitted) {
    fillTables();
    std::vector<int> fds;
    const std::string good = writeCore(fds);
    std::string readable;
    ASSERT_TRUE(readCore(good, fds, readable)) << readable;  // each case below is its damage alone
    std::vector<int> aliceMissing = fds;
    aliceMissing.erase(std::find(aliceMissing.begin(), aliceMissing.end(), slots[0].fd));

    // Damage written by the tables themselves, each put right before the next.
    auto writtenWith = [&](auto damage, auto repair) {
        damage();
        std::vector<int> unused;
        std::string payload = writeCore(unused);
        repair();
        return payload;
    };
    const SlotKind kind = slots[3].kind;
    const std::string kindOutOfRange = writtenWith([] { slots[3].kind = SlotKind(3); }, [&] { slots[3].kind = kind; });
    const int32_t serial = slots[3].serial;
    const std::string noSerial = writtenWith([] { slots[3].serial = 0; }, [&] { slots[3].serial = serial; });
    const int fd3 = slots[3].fd;
    const std::string sharedFd = writtenWith([] { slots[3].fd = slots[0].fd; }, [&] { slots[3].fd = fd3; });
    std::vector<char> pipeQueue = slots[42].output.bytes;
    const std::string queueTooLong = writtenWith(
        [] { slots[42].output.bytes.assign(SLOT_QUEUE_SNAPSHOT_BOUND + 1, 'q'); },
        [&] { slots[42].output.bytes = pipeQueue; });

    // Damage in transit, at a field found by its bytes.
    auto patched = [&](const std::string& marker, ptrdiff_t offset, const std::string& bytes) {
        std::string payload = good;
        size_t at = payload.find(marker);
        EXPECT_NE(at, std::string::npos) << marker;
        EXPECT_EQ(payload.find(marker, at + 1), std::string::npos) << marker;
        if (at != std::string::npos) payload.replace(size_t(ptrdiff_t(at) + offset), bytes.size(), bytes);
        return payload;
    };
    std::string heldLength(4, '\0');
    const uint32_t pastLine = MAX_LINE + 1;
    memcpy(heldLength.data(), &pastLine, 4);
    const std::string held = "{\"t\":\"ping\"}\n{\"t\":\"list\"}";  // its length comes just before
    std::vector<Part> swapped = splitSections(good);
    std::swap(swapped[1], swapped[2]);
    std::vector<Part> endsInARecord = splitSections(good);  // its length says so too
    endsInARecord[0].body.resize(150);

    // A field at a fixed place in a section: the first record of the request budgets
    // (serial, budget, refill, address, then its address record's index) and of the
    // console limits (serial, the ring of shown times, count, then the ring's next).
    auto atInSection = [&](uint32_t tag, size_t offset, const std::string& bytes) {
        return patchSection(good, tag, offset, bytes);
    };
    const int32_t pastAddresses = BUDGET_ADDRESSES;
    const std::string addressIndex(reinterpret_cast<const char*>(&pastAddresses), 4);
    const std::string ringIndex(1, char(ERROR_LINES_SHOWN));

    struct Case {
        const char* what;
        std::string payload;
        std::vector<int> fds;
    };
    const std::vector<Case> cases = {
        {"cut in the slots", good.substr(0, 200), fds},
        {"a section that ends in a record", joinSections(endsInARecord), fds},
        {"cut at the end", good.substr(0, good.size() - 1), fds},
        {"a byte too many", good + "!", fds},
        {"empty", "", fds},
        {"sections out of order", joinSections(swapped), fds},
        {"a descriptor not sent", good, aliceMissing},
        {"a kind out of range", kindOutOfRange, fds},
        {"an occupant without a serial", noSerial, fds},
        {"one descriptor in two slots", sharedFd, fds},
        {"a queue past its bound", queueTooLong, fds},
        {"held input past the line", patched(held, -4, heldLength), fds},
        {"a name without its end", patched(std::string("alice\0", 6), 0, std::string(32, 'a')), fds},
        {"a budget's address record past its table", atInSection(0x52425544, 4 + 8 + 8 + 4, addressIndex), fds},
        {"a window's ring index past the ring", atInSection(0x434C494D, 4 + 8 * ERROR_LINES_SHOWN + 1, ringIndex), fds},
        {"a slot due twice", withLobby(good, lobbyBody({{0, IO_READ, 1}, {0, IO_READ, 1}}, 0)), fds},
        {"a due slot past the table", withLobby(good, lobbyBody({{MAX_SLOTS, IO_READ, 1}}, 0)), fds},
        {"readiness no wait reports", withLobby(good, lobbyBody({{0, 64, 1}}, 0)), fds},
        {"a flag that is not one", withLobby(good, lobbyBody({}, 2)), fds},
    };
    for (const Case& c : cases) {
        std::vector<int> unused;
        const std::string before = writeCore(unused);
        std::string why;
        EXPECT_FALSE(readCore(c.payload, c.fds, why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        EXPECT_EQ(firstDifference(writeCore(unused), before), "") << c.what << ": " << why;
    }
}

}  // namespace
