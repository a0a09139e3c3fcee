// Fair shares of the slot table: the rules as pure functions with the clock passed
// in, and the real server holding each address to its share of connections and each
// connection to its greeting deadline. A second address is another loopback source
// address (127.0.0.2 and on).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "operator/fair_share.h"
#include "server/console.h"
#include "server/slots.h"
#include "server/text.h"
#include "tests/support/harness.h"
#include "tests/support/rooms.h"

namespace {

using json = nlohmann::json;
using rt::lineOf;

const std::string PONG = R"({"t":"pong"})";
const std::string TOO_MANY = R"({"msg":"too many connections from your address","t":"error"})";
const std::string NO_HELLO = R"({"msg":"no hello within 10 s -- dropping the connection","t":"error"})";

// Opens `count` connections from `source` in steps well inside the listen backlog.
std::vector<qt::Client> openMany(qt::Server& server, int count, const char* source) {
    std::vector<qt::Client> clients;
    clients.reserve(size_t(count));
    size_t before = server.countConsole(std::string("connection from ") + source + " ");
    for (int i = 0; i < count; ++i) {
        clients.emplace_back(server.port, source);
        if (i % 8 == 7 || i == count - 1) {
            EXPECT_TRUE(server.waitCount(std::string("connection from ") + source + " ", before + size_t(i) + 1));
        }
    }
    return clients;
}

}  // namespace

TEST(ConnectionsPerAddress, EverySlotInUseOfTheAddressCounts) {
    static ClientSlot table[5];
    for (ClientSlot& slot : table) resetSlot(slot);
    const struct {
        bool inUse;
        const char* address;
        SlotKind kind;
    } filled[] = {
        {true, "203.0.113.7", KIND_SIGNALING},  {true, "203.0.113.7", KIND_PIPE_WAITING},
        {true, "203.0.113.7", KIND_PIPE_LINKED}, {false, "203.0.113.7", KIND_SIGNALING},
        {true, "203.0.113.70", KIND_SIGNALING},
    };
    for (int i = 0; i < 5; ++i) {
        table[i].inUse = filled[i].inUse;
        copyToFixed(table[i].address, sizeof table[i].address, filled[i].address);
        table[i].kind = filled[i].kind;
    }
    EXPECT_EQ(slotsHeldBy(table, 5, "203.0.113.7"), 3);
    EXPECT_EQ(slotsHeldBy(table, 5, "203.0.113.70"), 1);
    EXPECT_EQ(slotsHeldBy(table, 5, "198.51.100.1"), 0);

    const struct {
        int held;
        int32_t cap;
        bool allowed;
    } cases[] = {
        {0, 24, true}, {23, 24, true}, {24, 24, false}, {25, 24, false}, {0, 1, true},
        {1, 1, false}, {159, 0, true}, {159, -1, true}, {159, INT32_MIN, true},
    };
    for (const auto& c : cases) EXPECT_EQ(mayConnect(c.held, c.cap), c.allowed) << c.held << " of " << c.cap;
}

TEST(GreetingDeadline, OnlyOrdinaryConnectionsWithoutHelloRunOut) {
    static ClientSlot slot;
    const struct {
        bool inUse;
        bool saidHello;
        SlotKind kind;
        uint64_t now;
        bool overdue;
    } cases[] = {
        {true, false, KIND_SIGNALING, 1000, false},     {true, false, KIND_SIGNALING, 10999, false},
        {true, false, KIND_SIGNALING, 11000, true},     {true, false, KIND_SIGNALING, 999999999, true},
        {true, true, KIND_SIGNALING, 999999999, false}, {true, false, KIND_PIPE_WAITING, 999999999, false},
        {true, false, KIND_PIPE_LINKED, 999999999, false}, {false, false, KIND_SIGNALING, 999999999, false},
        {true, false, KIND_SIGNALING, 500, false},  // a clock before the acceptance
    };
    for (const auto& c : cases) {
        resetSlot(slot);
        slot.inUse = c.inUse;
        slot.saidHello = c.saidHello;
        slot.kind = c.kind;
        EXPECT_EQ(greetingOverdue(slot, 1000, c.now), c.overdue) << c.now << " kind " << c.kind;
    }
}

TEST(MakingRoom, SilentFirstThenTheIdlestOfTheAddressThatHoldsMost) {
    static ClientSlot table[8];
    struct Peer {
        const char* address;  // nullptr: a free slot
        bool hello;
        SlotKind kind;
        int room;
        uint64_t acceptedMs, lastHeardMs;
    };
    const Peer A_IDLE = {"10.0.0.1", true, KIND_SIGNALING, -1, 100, 500};
    const Peer A_IDLER = {"10.0.0.1", true, KIND_SIGNALING, -1, 100, 300};
    const Peer A_ROOM = {"10.0.0.1", true, KIND_SIGNALING, 2, 100, 100};
    const Peer A_PIPE = {"10.0.0.1", false, KIND_PIPE_LINKED, -1, 50, 50};
    const Peer B_IDLE = {"10.0.0.2", true, KIND_SIGNALING, -1, 100, 200};
    const Peer B_ROOM = {"10.0.0.2", true, KIND_SIGNALING, 3, 100, 100};
    const Peer SILENT_OLD = {"10.0.0.9", false, KIND_SIGNALING, -1, 10, 10};
    const Peer SILENT_NEW = {"10.0.0.8", false, KIND_SIGNALING, -1, 20, 20};
    const Peer WAITING = {"10.0.0.7", false, KIND_PIPE_WAITING, -1, 1, 1};
    const Peer C_IDLE = {"10.0.0.3", true, KIND_SIGNALING, -1, 1, 1};
    const Peer D_IDLE = {"10.0.0.4", true, KIND_SIGNALING, -1, 1, 1};
    const Peer NONE = {nullptr, false, KIND_SIGNALING, -1, 0, 0};
    struct Case {
        const char* what;
        Peer peers[8];
        const char* newcomer;
        int chosen;
    };
    const Case cases[] = {
        {"the oldest silent one, from any address",
         {A_IDLE, SILENT_NEW, A_IDLE, SILENT_OLD, A_IDLE, WAITING, B_IDLE, B_IDLE}, "10.0.0.1", 3},
        {"the idlest of the address with most", {A_IDLE, A_IDLE, A_IDLER, A_IDLE, B_IDLE, B_IDLE, B_IDLE, C_IDLE},
         "10.0.0.5", 2},
        {"the newcomer's address holds two", {A_IDLE, A_IDLE, A_IDLER, A_IDLE, B_IDLE, B_IDLE, C_IDLE, C_IDLE},
         "10.0.0.3", -1},
        {"the newcomer's address holds one", {A_IDLE, A_IDLE, A_IDLER, A_IDLE, B_IDLE, B_IDLE, C_IDLE, D_IDLE},
         "10.0.0.3", 2},
        {"busy ones stay: rooms and pipes", {A_ROOM, A_ROOM, A_PIPE, A_ROOM, B_ROOM, B_IDLE, B_ROOM, C_IDLE},
         "10.0.0.5", 5},
        {"no address holds more than two", {A_IDLE, A_IDLE, B_IDLE, B_IDLE, C_IDLE, C_IDLE, D_IDLE, D_IDLE},
         "10.0.0.5", -1},
        {"a waiting pipe end is no silent connection", {WAITING, A_ROOM, A_ROOM, A_ROOM, B_IDLE, C_IDLE, D_IDLE, NONE},
         "10.0.0.5", -1},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < 8; ++i) {
            ClientSlot& slot = table[i];
            const Peer& peer = c.peers[i];
            resetSlot(slot);
            if (!peer.address) continue;
            slot.inUse = true;
            copyToFixed(slot.address, sizeof slot.address, peer.address);
            slot.saidHello = peer.hello;
            slot.kind = peer.kind;
            slot.room = peer.room;
            slot.acceptedMs = peer.acceptedMs;
            slot.lastHeardMs = peer.lastHeardMs;
        }
        EXPECT_EQ(slotToGiveUp(table, 8, c.newcomer), c.chosen) << c.what;
    }
    for (ClientSlot& slot : table) resetSlot(slot);
}

TEST(FairShares, OneAddressHoldsItsCapWhileAnotherStillGetsIn) {
    qt::Server server;  // the default cap, 24
    std::vector<qt::Client> mine = openMany(server, 24, "127.0.0.1");
    qt::Client extra(server.port);
    std::vector<std::string> lines;
    EXPECT_TRUE(extra.closedWithin(3000, &lines));
    EXPECT_EQ(lines, std::vector<std::string>{TOO_MANY});
    EXPECT_EQ(server.countConsole("connection from 127.0.0.1 "), 24u);
    EXPECT_EQ(server.countConsole("too many"), 0u);  // refused without a console line

    qt::Client neighbour(server.port, "127.0.0.2");
    EXPECT_NE(neighbour.hello("Nia").find("\"t\":\"welcome\""), std::string::npos);
    mine[5].close();
    ASSERT_TRUE(server.waitConsole("peer '?' (127.0.0.1) disconnected"));
    qt::Client again(server.port);
    EXPECT_NE(again.hello("Again").find("\"t\":\"welcome\""), std::string::npos);
    for (int i : {0, 23}) {
        mine[size_t(i)].send("{\"t\":\"ping\"}\n");
        EXPECT_EQ(lineOf(mine[size_t(i)]), R"({"msg":"send hello first","t":"error"})");
    }
}

// The one slow test: it waits out the 10-second deadline once.
TEST(FairShares, SilentConnectionsAreClosedAtTheDeadlineAndGreetedOnesStay) {
    qt::Server server;
    qt::Client greeted = rt::peer(server, "Idle");
    qt::Client silent(server.port, "127.0.0.2");
    qt::Client chatty(server.port, "127.0.0.3");  // talks, but never says hello
    ASSERT_TRUE(server.waitConsole("connection from 127.0.0.3 "));
    chatty.send("{\"t\":\"ping\"}\n");
    EXPECT_EQ(lineOf(chatty), R"({"msg":"send hello first","t":"error"})");

    std::vector<std::string> lines;
    EXPECT_TRUE(silent.closedWithin(14000, &lines));
    EXPECT_EQ(lines, std::vector<std::string>{NO_HELLO});
    lines.clear();
    EXPECT_TRUE(chatty.closedWithin(3000, &lines));
    EXPECT_EQ(lines, std::vector<std::string>{NO_HELLO});

    greeted.send("{\"t\":\"ping\"}\n");
    EXPECT_EQ(lineOf(greeted), PONG);
    ASSERT_TRUE(server.waitConsole("peer '?' (127.0.0.3) disconnected"));
    std::string console = server.console();
    size_t why = console.find("  !! no hello within 10 s -- dropping the connection\n");
    ASSERT_NE(why, std::string::npos) << console;
    EXPECT_LT(why, console.find("peer '?' (127.0.0.2) disconnected"));
    EXPECT_EQ(server.countConsole("peer 'Idle' (127.0.0.1) disconnected"), 0u);
}
