// Output that a peer does not take: the queue of whole messages in process, and the
// real server with peers that stop reading. A staller never delays anyone else, is
// dropped with its own console line, and every line it did receive is whole.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rooms/room_list.h"
#include "rooms/room_table.h"
#include "server/config.h"
#include "server/envelope.h"
#include "server/slot_output.h"
#include "server/slots.h"
#include "server/text.h"
#include "tests/support/harness.h"

namespace {

constexpr const char* PONG = R"({"t":"pong"})";
// Every peer here comes from 127.0.0.1.
const std::vector<std::string> NO_CAP = {"--max-per-address", "0"};

// ---- the queue, in process -----------------------------------------------------

// Slot 0 holds one end of a socket pair whose buffers are as small as the kernel
// allows; the test reads the other end.
struct QueueFixture : ::testing::Test {
    int peer = -1;

    void SetUp() override {
        config = ServerConfig{};
        config.quiet = true;
        for (ClientSlot& slot : slots) resetSlot(slot);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
        int small = 1024;
        setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ClientSlot& slot = slots[0];
        slot.inUse = true;
        slot.serial = 1;
        slot.fd = pair[0];
        peer = pair[1];
    }
    void TearDown() override {
        if (slots[0].fd >= 0) close(slots[0].fd);
        slots[0].fd = -1;
        for (ClientSlot& slot : slots) resetSlot(slot);
        close(peer);
    }
    std::string readAll() {
        std::string got;
        char chunk[65536];
        for (ssize_t n; (n = recv(peer, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) got.append(chunk, size_t(n));
        return got;
    }
};

// Every message is sent whole and in order, or not at all: the receiver sees complete
// lines only, the first that was refused ends the sequence, and nothing after it.
TEST_F(QueueFixture, AFullQueueNeverCutsALineNorWritesPastIt) {
    ClientSlot& slot = slots[0];
    int accepted = 0;
    for (int i = 0; i < 100000 && !slot.sendFailed; ++i) {
        sendMessage(0, json{{"t", "pad"}, {"n", i}, {"text", std::string(size_t(i % 700), 'x')}});
        if (!slot.sendFailed) ++accepted;
    }
    ASSERT_TRUE(slot.sendFailed) << "the queue never filled";
    EXPECT_TRUE(slot.notReading);
    EXPECT_LE(pendingSize(slot), OUTPUT_QUEUE_LIMIT);
    size_t queued = pendingSize(slot);
    sendMessage(0, json{{"t", "after"}});  // nothing more goes to a finished slot
    EXPECT_EQ(pendingSize(slot), queued);

    // The reader catches up while the queue is flushed.
    std::string got;
    for (int round = 0; round < 100000 && pendingSize(slot) > 0; ++round) {
        got += readAll();
        slot.sendFailed = false;  // flushOutput skips finished slots; only the bytes matter here
        flushOutput(0);
        slot.sendFailed = true;
    }
    got += readAll();
    ASSERT_EQ(pendingSize(slot), 0u);
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got.back(), '\n');
    int n = 0;
    size_t start = 0;
    for (size_t at; (at = got.find('\n', start)) != std::string::npos; start = at + 1, ++n) {
        json line = json::parse(got.substr(start, at - start), nullptr, false);
        ASSERT_TRUE(line.is_object()) << "line " << n;
        ASSERT_EQ(line["n"], n);
    }
    EXPECT_EQ(n, accepted);
}

TEST_F(QueueFixture, TheSocketIsTriedFirstAndNothingIsQueuedWhenItTakesAll) {
    sendMessage(0, json{{"t", "pong"}});
    EXPECT_EQ(pendingSize(slots[0]), 0u);
    EXPECT_EQ(slots[0].output.bytes.capacity(), 0u);
    EXPECT_EQ(readAll(), std::string(PONG) + "\n");
}

TEST_F(QueueFixture, AQueueThatDoesNotMoveForFiveSecondsMarksItsPeerAsNotReading) {
    ClientSlot& slot = slots[0];
    const std::string big(4000, 'y');
    for (int i = 0; i < 8; ++i) sendMessage(0, json{{"t", "pad"}, {"text", big}});
    ASSERT_GT(pendingSize(slot), 0u);
    ASSERT_FALSE(slot.sendFailed);
    const uint64_t since = slot.output.sinceMs;
    struct Case {
        uint64_t at;
        bool dropped;
    };
    for (const Case& c : {Case{since, false}, Case{since + OUTPUT_STALL_MS, false}, Case{since + OUTPUT_STALL_MS + 1, true}}) {
        findStalledReaders(c.at);
        EXPECT_EQ(slot.notReading, c.dropped) << c.at - since;
    }
    // A linked pipe end is left to the relay's own back-pressure.
    slot.notReading = slot.sendFailed = false;
    slot.kind = KIND_PIPE_LINKED;
    findStalledReaders(since + 60000);
    EXPECT_FALSE(slot.notReading);
}

TEST_F(QueueFixture, AQueueGivesItsMemoryBackWhenTheConnectionEnds) {
    ClientSlot& slot = slots[0];
    for (int i = 0; i < 16; ++i) sendMessage(0, json{{"t", "pad"}, {"text", std::string(4000, 'z')}});
    ASSERT_GT(slot.output.bytes.capacity(), 0u);
    EXPECT_LE(slot.output.bytes.capacity(), OUTPUT_QUEUE_LIMIT);
    close(slot.fd);
    slot.fd = -1;
    disconnectSlot(0);
    EXPECT_EQ(slot.output.bytes.capacity(), 0u);
    EXPECT_FALSE(slot.inUse);
}

// A newer state takes the place of one still waiting whole: the reader gets what was
// queued before it in order, then the latest state, once.
TEST_F(QueueFixture, ANewerStateReplacesTheOneStillWaitingInTheQueue) {
    ClientSlot& slot = slots[0];
    for (int i = 0; i < 8; ++i) sendMessage(0, json{{"t", "pad"}, {"n", i}, {"text", std::string(4000, 'p')}});
    ASSERT_GT(pendingSize(slot), 0u);
    for (int i = 0; i < 100; ++i) {
        sendLatest(0, json{{"t", "room"}, {"n", i}}, LATEST_ROOM_STATE);
        if (i == 50) sendMessage(0, json{{"t", "mark"}});
    }
    ASSERT_LT(pendingSize(slot), size_t(8 * 4100));
    std::string got;
    for (int round = 0; round < 100000 && pendingSize(slot) > 0; ++round) {
        got += readAll();
        flushOutput(0);
    }
    got += readAll();
    std::vector<std::string> kinds;
    size_t start = 0;
    for (size_t at; (at = got.find('\n', start)) != std::string::npos; start = at + 1) {
        json line = json::parse(got.substr(start, at - start), nullptr, false);
        ASSERT_TRUE(line.is_object());
        kinds.push_back(line.value("t", "") + (line.contains("n") ? std::to_string(int(line["n"])) : ""));
    }
    // The first pad may have gone straight to the socket; the rest were queued.
    std::vector<std::string> expected;
    for (int i = 0; i < 8; ++i) expected.push_back("pad" + std::to_string(i));
    expected.push_back("mark");
    expected.push_back("room99");
    EXPECT_EQ(kinds, expected);
}

// The bound holds the largest message the server can write, with room to spare: a
// room list of 64 rooms whose names and hosts' names are all control characters,
// each escaped as six bytes.
TEST(QueueBound, HoldsTheLargestRoomListSeveralTimes) {
    resetRoomTable();
    for (ClientSlot& slot : slots) resetSlot(slot);
    const std::string controls(47, '\x01');
    for (int r = 0; r < MAX_ROOMS; ++r) {
        Room& room = rooms[r];
        room.inUse = true;
        copyToFixed(room.code, sizeof room.code, "ABCD");
        copyToFixed(room.name, sizeof room.name, controls);
        room.playerCount = 1;
        room.members[0] = r;
        copyToFixed(slots[r].name, sizeof slots[r].name, controls);
    }
    json reply = {{"t", "rooms"}, {"rooms", buildRoomList()}};
    addRelayStats(reply);
    size_t largest = serialize(reply).size() + 1;
    EXPECT_GT(largest, 30000u);
    EXPECT_LE(largest * 3, OUTPUT_QUEUE_LIMIT);
    resetRoomTable();
    for (ClientSlot& slot : slots) resetSlot(slot);
}

// ---- the real server -----------------------------------------------------------------

// Fills the lobby so that each "list" reply is about 3 KB.
std::vector<std::unique_ptr<qt::Client>> fillLobby(uint16_t port, int rooms) {
    std::vector<std::unique_ptr<qt::Client>> hosts;
    for (int i = 0; i < rooms; ++i) {
        auto host = std::make_unique<qt::Client>(port);
        host->hello("host" + std::to_string(i));
        host->sendLine({{"t", "create"}, {"name", "a room with a long name, number " + std::to_string(i)}});
        host->line();  // joined
        host->line();  // room
        hosts.push_back(std::move(host));
    }
    return hosts;
}

bool pongs(qt::Client& client, int count) {
    for (int i = 0; i < count; ++i) {
        if (!client.send("{\"t\":\"ping\"}\n")) return false;
        if (client.line(3000) != PONG) return false;
    }
    return true;
}

// A peer that never reads, with a small window and small segments, so that the
// kernel holds little of what the server writes to it (on loopback the server's send
// buffer would otherwise grow to megabytes) and the rest waits in the server's queue.
struct Staller {
    int fd = -1;
    std::string got;
    explicit Staller(uint16_t port) {
        fd = qt::connectLoopback(port, 2048, 536);
    }
    ~Staller() {
        if (fd >= 0) close(fd);
    }
    bool send(const std::string& bytes) {
        return fd >= 0 && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // Reads until the server closes; false when it does not within the time.
    bool readToEnd(int timeoutMs) {
        uint64_t deadline = qt::nowMs() + uint64_t(timeoutMs);
        char chunk[65536];
        while (qt::nowMs() < deadline) {
            pollfd p{fd, POLLIN, 100};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return true;
            got.append(chunk, size_t(n));
        }
        return false;
    }
};

// Everything a dropped staller received is whole JSON objects; a tail without its
// line feed may end the stream of a peer that is closed, and is never a line.
void expectWholeLines(Staller& staller, size_t atLeast) {
    ASSERT_TRUE(staller.readToEnd(10000));
    size_t lines = 0, start = 0;
    for (size_t at; (at = staller.got.find('\n', start)) != std::string::npos; start = at + 1, ++lines)
        EXPECT_TRUE(json::parse(staller.got.substr(start, at - start), nullptr, false).is_object()) << lines;
    EXPECT_GE(lines, atLeast);
}

const char* const NOT_READING = "peer 'stalled' (127.0.0.1) is not reading -- dropped";
const char* const STALLER_GONE = "peer 'stalled' (127.0.0.1) disconnected";

std::string lists(int count) {
    std::string flood;
    for (int i = 0; i < count; ++i) flood += "{\"t\":\"list\"}\n";
    return flood;
}

// A peer that asks for more than it reads: once its replies wait, its further
// requests wait too; others are served meanwhile; after five seconds without
// progress it goes.
TEST(Stalled, AFloodOfListsIsDroppedWhenItMakesNoProgressAndNobodyWaits) {
    qt::Server server(NO_CAP);
    auto hosts = fillLobby(server.port, 20);
    qt::Client pinger(server.port);
    pinger.hello("pinger");
    Staller stalled(server.port);
    ASSERT_TRUE(stalled.send("{\"t\":\"hello\",\"name\":\"stalled\"}\n" + lists(40)));
    ASSERT_TRUE(server.waitConsole("peer 'stalled' (127.0.0.1) said hello"));

    // Served while the staller is still connected and its replies wait.
    ASSERT_TRUE(pongs(pinger, 20));
    qt::Client newcomer(server.port);
    EXPECT_NE(newcomer.hello("newcomer").find("\"t\":\"welcome\""), std::string::npos);
    EXPECT_EQ(server.countConsole(NOT_READING), 0u);

    ASSERT_TRUE(server.waitConsole(NOT_READING, 10000));
    EXPECT_TRUE(server.waitConsole(STALLER_GONE));
    std::string console = server.console();
    EXPECT_LT(console.find(NOT_READING), console.find(STALLER_GONE));
    EXPECT_TRUE(pongs(pinger, 3));
    expectWholeLines(stalled, 1);
}

// A peer that reads late, but within the time, gets every reply, whole and in order:
// its requests wait while its replies do, and are answered once it catches up.
TEST(Stalled, ALateReaderGetsEveryReplyInOrder) {
    qt::Server server(NO_CAP);
    auto hosts = fillLobby(server.port, 20);
    Staller late(server.port);
    std::string requests = "{\"t\":\"hello\",\"name\":\"late\"}\n" + lists(100) + "{\"t\":\"ping\"}\n";
    ASSERT_TRUE(late.send(requests));
    usleep(1500000);  // not reading meanwhile
    uint64_t deadline = qt::nowMs() + 10000;
    char chunk[65536];
    while (late.got.find(PONG) == std::string::npos && qt::nowMs() < deadline) {
        pollfd p{late.fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(late.fd, chunk, sizeof chunk, 0);
        ASSERT_GT(n, 0);
        late.got.append(chunk, size_t(n));
    }
    std::vector<std::string> types;
    size_t start = 0;
    for (size_t at; (at = late.got.find('\n', start)) != std::string::npos; start = at + 1) {
        json line = json::parse(late.got.substr(start, at - start), nullptr, false);
        ASSERT_TRUE(line.is_object());
        types.push_back(line.value("t", ""));
    }
    ASSERT_EQ(types.size(), 102u);
    EXPECT_EQ(types.front(), "welcome");
    EXPECT_EQ(std::count(types.begin(), types.end(), "rooms"), 100);
    EXPECT_EQ(types.back(), "pong");
    EXPECT_EQ(server.countConsole("is not reading"), 0u);
}

// A room member that stops reading while the room keeps changing (a third peer joins
// and leaves): the others are served, the member's queue holds only the latest state,
// so it is never dropped for the bound, and it goes after five seconds without progress;
// the room goes on.
TEST(Stalled, ARoomMemberThatStopsReadingLeavesTheRoomAndNobodyWaits) {
    for (int cycles : {1500}) {
        SCOPED_TRACE(std::to_string(cycles) + " join and leave cycles");
        qt::Server server(NO_CAP);
        qt::Client host(server.port);
        qt::Client pinger(server.port);
        qt::Client churner(server.port);
        host.hello("host");
        pinger.hello("pinger");
        churner.hello("churner");
        host.sendLine({{"t", "create"}, {"name", "busy"}});
        auto joined = host.message();
        ASSERT_TRUE(joined && joined->contains("id"));
        host.line();  // the "room" of the creation
        Staller stalled(server.port);
        ASSERT_TRUE(stalled.send("{\"t\":\"hello\",\"name\":\"stalled\"}\n" +
                                 json{{"t", "join"}, {"room", (*joined)["id"]}}.dump() + "\n"));
        ASSERT_TRUE(host.message());  // the join

        // Each cycle sends "room" twice to every member; the staller's part would pile up.
        bool left = false;
        const std::string join = json{{"t", "join"}, {"room", (*joined)["id"]}}.dump() + "\n";
        for (int cycle = 0; cycle < cycles && !left; ++cycle) {
            ASSERT_TRUE(churner.send(join + "{\"t\":\"leave\"}\n"));
            for (int k = 0; k < 2 && !left; ++k) {
                auto room = host.message();
                ASSERT_TRUE(room) << cycle;
                left = room->value("event", "") == "leave" && room->value("who", "") == "stalled";
            }
            for (int k = 0; k < 3; ++k) ASSERT_TRUE(churner.line()) << cycle;  // joined, room, rooms
            if (cycle % 50 == 0) {
                ASSERT_TRUE(pongs(pinger, 1)) << cycle;
            }
        }
        ASSERT_TRUE(pongs(pinger, 5));
        EXPECT_FALSE(left);
        EXPECT_EQ(server.countConsole(NOT_READING), 0u);
        ASSERT_TRUE(server.waitConsole(NOT_READING, 10000));
        auto room = host.message(3000);
        ASSERT_TRUE(room);
        EXPECT_EQ(room->value("event", ""), "leave");
        EXPECT_EQ((*room)["players"].size(), 1u);
        EXPECT_TRUE(pongs(pinger, 3));
        expectWholeLines(stalled, 2);
    }
}

}  // namespace
