// Fair shares of the slot table: the rules as pure functions with the clock passed
// in, and the real server holding each address to its share of connections and each
// connection to its greeting deadline. A second address is another loopback source
// address (127.0.0.2 and on).
#include <gtest/gtest.h>

#include <arpa/inet.h>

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

// The expected replies are compared as whole lines, so key order and spacing matter: keys stand in
// alphabetical order without spaces, the way nlohmann::json dumps an object by default. A change
// of wording in the server must be repeated here.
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
        // A count of 24 waits after i = 7, 15 and 23. The second condition covers a remainder: a
        // count of 10 waits after 7 and 9.
        if (i % 8 == 7 || i == count - 1) {
            // EXPECT rather than ASSERT, because an ASSERT returns without a value and does not
            // compile in a function that returns one.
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

    // `held` leaves the newcomer out, so 23 of 24 admits one more and 24 of 24 does not. A cap of
    // zero or below means no limit, down to INT32_MIN.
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

// Acceptance is fixed at 1000 ms and the deadline is inclusive: at 10999 the connection is 9999 ms
// old and stays, at 11000 it is 10000 ms old and overdue. A hello, a pipe kind or a free slot
// exempts it however late the clock. At 500, an unsigned 500 - 1000 would wrap to a huge age, so
// that row must still give false.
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

// Table, engaged flags and accept records are parallel arrays: index i describes one connection in
// all three. slotToGiveUp returns the index of the connection that yields to the newcomer, or -1
// when nobody has to.
TEST(MakingRoom, SilentFirstThenTheIdlestOfTheAddressThatHoldsMostAndTheYoungLast) {
    static ClientSlot table[8];
    static AcceptRecord records[8];
    bool engaged[8] = {};  // in a room (none of these uploads)
    // The two defaults let ordinary rows stop after the times. Of `room` just the sign is used:
    // zero or more sets the engaged flag, -1 leaves it clear.
    struct Peer {
        const char* address;  // nullptr: a free slot
        bool hello;
        SlotKind kind;
        int room;
        uint64_t acceptedMs, lastHeardMs;
        bool madeRoom = false;
        bool shielded = true;
    };
    const uint64_t NOW = 100000;
    // The age at NOW is YOUNG_CONNECTION_MS - 1, one millisecond short of the limit. A peer
    // accepted at YOUNG + 1 is younger still, which fixes the order between two young ones.
    const uint64_t YOUNG = NOW - YOUNG_CONNECTION_MS + 1;  // accepted within the first seconds
    const Peer A_IDLE = {"10.0.0.1", true, KIND_SIGNALING, -1, 100, 500};
    // Heard from at 300 instead of 500, so it has been idle longer than A_IDLE although both were
    // accepted at 100.
    const Peer A_IDLER = {"10.0.0.1", true, KIND_SIGNALING, -1, 100, 300};
    const Peer A_ROOM = {"10.0.0.1", true, KIND_SIGNALING, 2, 100, 100};
    // No hello and long unheard, yet its kind keeps it from counting as silent or idle.
    const Peer A_PIPE = {"10.0.0.1", false, KIND_PIPE_LINKED, -1, 50, 50};
    const Peer A_SILENT = {"10.0.0.1", false, KIND_SIGNALING, -1, 30, 30};
    const Peer B_IDLE = {"10.0.0.2", true, KIND_SIGNALING, -1, 100, 200};
    const Peer B_ROOM = {"10.0.0.2", true, KIND_SIGNALING, 3, 100, 100};
    const Peer SILENT_OLD = {"10.0.0.9", false, KIND_SIGNALING, -1, 10, 10};
    const Peer SILENT_NEW = {"10.0.0.8", false, KIND_SIGNALING, -1, 20, 20};
    const Peer SILENT_YOUNG = {"10.0.0.6", false, KIND_SIGNALING, -1, YOUNG, YOUNG};
    const Peer SILENT_YOUNGER = {"10.0.0.5", false, KIND_SIGNALING, -1, YOUNG + 1, YOUNG + 1};
    // Made room and within its deadline: kept, unless its address had just lost one.
    const Peer MADE_ROOM = {"10.0.0.6", false, KIND_SIGNALING, -1, NOW - GREETING_DEADLINE_MS + 1, 0, true};
    // Its age is one millisecond under the deadline, and a last-heard time of 0 makes it the
    // idlest of its address, so nothing but the kept place can explain that it stays.
    const Peer MADE_ROOM_GREETED = {"10.0.0.1", true, KIND_SIGNALING, -1, NOW - GREETING_DEADLINE_MS + 1, 0, true};
    const Peer RECONNECTED = {"10.0.0.5", false, KIND_SIGNALING, -1, YOUNG + 1, YOUNG + 1, true, false};
    const Peer WAITING = {"10.0.0.7", false, KIND_PIPE_WAITING, -1, 1, 1};
    const Peer C_IDLE = {"10.0.0.3", true, KIND_SIGNALING, -1, 1, 1};
    const Peer C_YOUNG = {"10.0.0.3", true, KIND_SIGNALING, -1, YOUNG, 1};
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
        {"a silent one of the address that holds most goes before an older one",
         {A_IDLE, SILENT_NEW, A_SILENT, SILENT_OLD, A_IDLE, WAITING, B_IDLE, B_IDLE}, "10.0.0.3", 2},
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
        {"three friends stay while a larger address has an idle one",
         {C_IDLE, C_IDLE, C_IDLE, A_IDLE, A_IDLE, A_ROOM, A_IDLER, D_IDLE}, "10.0.0.9", 6},
        {"a young idle one stays while an older one can go",
         {C_YOUNG, C_IDLE, C_IDLE, A_ROOM, A_ROOM, A_ROOM, D_IDLE, B_IDLE}, "10.0.0.9", 1},
        {"the young silent ones go before the young idle, the oldest first",
         {C_YOUNG, C_YOUNG, C_YOUNG, SILENT_YOUNGER, SILENT_YOUNG, A_ROOM, D_IDLE, B_IDLE}, "10.0.0.9", 4},
        {"a young one goes when nothing else can",
         {A_ROOM, A_ROOM, A_ROOM, A_ROOM, B_ROOM, C_IDLE, D_IDLE, SILENT_YOUNGER}, "10.0.0.9", 7},
        {"one that made room keeps its place until its deadline, greeted or not",
         {MADE_ROOM, MADE_ROOM_GREETED, A_ROOM, A_ROOM, B_ROOM, C_IDLE, D_IDLE, B_IDLE}, "10.0.0.9", -1},
        {"after its deadline it is an idle connection like the others",
         {MADE_ROOM, A_IDLE, A_IDLE, A_IDLE, B_ROOM, C_IDLE, D_IDLE, B_IDLE}, "10.0.0.9", 0},
        {"a reconnect of an address that just lost one gains no shelter",
         {MADE_ROOM, SILENT_YOUNG, RECONNECTED, A_ROOM, B_ROOM, C_IDLE, D_IDLE, B_IDLE}, "10.0.0.9", 2},
    };
    for (const Case& c : cases) {
        uint64_t now = NOW;
        // The later clock is picked by the case's description, so a rename must keep this phrase.
        // One millisecond more brings MADE_ROOM to exactly GREETING_DEADLINE_MS, where its place
        // is no longer kept.
        if (std::string(c.what).find("after its deadline") != std::string::npos) now = NOW + 1;
        for (int i = 0; i < 8; ++i) {
            ClientSlot& slot = table[i];
            const Peer& peer = c.peers[i];
            resetSlot(slot);
            records[i] = AcceptRecord{};
            engaged[i] = false;
            if (!peer.address) continue;
            slot.inUse = true;
            // The slot and its record get the same serial, which ties the record to this occupant
            // of the slot.
            slot.serial = 1 + i;
            copyToFixed(slot.address, sizeof slot.address, peer.address);
            slot.saidHello = peer.hello;
            slot.kind = peer.kind;
            engaged[i] = peer.room >= 0;
            slot.lastHeardMs = peer.lastHeardMs;
            in_addr parsed{};
            ASSERT_EQ(inet_pton(AF_INET, peer.address, &parsed), 1);
            records[i] = {slot.serial, ntohl(parsed.s_addr), peer.acceptedMs, peer.madeRoom, peer.shielded};
        }
        in_addr newcomer{};
        ASSERT_EQ(inet_pton(AF_INET, c.newcomer, &newcomer), 1);
        EXPECT_EQ(slotToGiveUp(table, engaged, records, 8, ntohl(newcomer.s_addr), now), c.chosen) << c.what;
    }
    for (ClientSlot& slot : table) resetSlot(slot);
}

// A loss at 5000 removes the shelter from that instant up to and including 5000 +
// RECONNECT_MEMORY_MS - 1; one millisecond later it is back. Another address is not affected.
TEST(MakingRoom, AnAddressLosesItsShelterForAWhileAfterALoss) {
    auto table = std::make_unique<LossTable>();
    EXPECT_TRUE(shieldedAddress(*table, 0x0A000001, 5000));
    noteLoss(*table, 0x0A000001, 5000);
    EXPECT_FALSE(shieldedAddress(*table, 0x0A000001, 5000));
    EXPECT_FALSE(shieldedAddress(*table, 0x0A000001, 5000 + RECONNECT_MEMORY_MS - 1));
    EXPECT_TRUE(shieldedAddress(*table, 0x0A000001, 5000 + RECONNECT_MEMORY_MS));
    EXPECT_TRUE(shieldedAddress(*table, 0x0A000002, 5000));
    // Bounded: the oldest loss gives way, a repeated one is kept in its record.
    for (uint32_t a = 0; a < uint32_t(LOSS_RECORDS); ++a) noteLoss(*table, 0x0B000000 + a, 6000 + a);
    EXPECT_TRUE(shieldedAddress(*table, 0x0A000001, 6000));  // forgotten for a newer one
    noteLoss(*table, 0x0B000000, 9000);
    // Its loss at 6001 is still remembered, so the repeated loss at 9000 did not take this
    // address's record.
    EXPECT_FALSE(shieldedAddress(*table, 0x0B000001, 7000));
    int kept = 0;
    for (const LossRecord& record : table->records) kept += record.address == 0x0B000000 ? 1 : 0;
    EXPECT_EQ(kept, 1);
}

TEST(FairShares, OneAddressHoldsItsCapWhileAnotherStillGetsIn) {
    qt::Server server;  // the default cap, 24
    // None of these 24 says hello, so the checks below have to be done before the greeting
    // deadline starts closing them.
    std::vector<qt::Client> mine = openMany(server, 24, "127.0.0.1");
    qt::Client extra(server.port);
    std::vector<std::string> lines;
    EXPECT_TRUE(extra.closedWithin(3000, &lines));
    EXPECT_EQ(lines, std::vector<std::string>{TOO_MANY});
    // Still 24: a refused connection gets its error line and is closed without being announced as
    // a connection.
    EXPECT_EQ(server.countConsole("connection from 127.0.0.1 "), 24u);
    EXPECT_EQ(server.countConsole("too many"), 0u);  // refused without a console line

    qt::Client neighbour(server.port, "127.0.0.2");
    EXPECT_NE(neighbour.hello("Nia").find("\"t\":\"welcome\""), std::string::npos);
    mine[5].close();
    // The freed place counts once the server has noticed the close. Connecting before this line
    // appears could still meet a full share and be refused.
    ASSERT_TRUE(server.waitConsole("peer '?' (127.0.0.1) disconnected"));
    qt::Client again(server.port);
    EXPECT_NE(again.hello("Again").find("\"t\":\"welcome\""), std::string::npos);
    // The first and the last of the held connections still answer, so neither the refusal nor the
    // replacement cost them their places.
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
    // The ping is answered with an error and does not count as a greeting, so the deadline goes on
    // running for this connection.
    chatty.send("{\"t\":\"ping\"}\n");
    EXPECT_EQ(lineOf(chatty), R"({"msg":"send hello first","t":"error"})");

    std::vector<std::string> lines;
    // The deadline of 10 s plus 4 s of slack. The chatty client connected just after this one, so
    // 3 s more are enough for it below.
    EXPECT_TRUE(silent.closedWithin(14000, &lines));
    EXPECT_EQ(lines, std::vector<std::string>{NO_HELLO});
    lines.clear();
    EXPECT_TRUE(chatty.closedWithin(3000, &lines));
    EXPECT_EQ(lines, std::vector<std::string>{NO_HELLO});

    // This client is past 10 s as well and has sent nothing since its hello; the pong shows that
    // idleness alone does not end a greeted connection.
    greeted.send("{\"t\":\"ping\"}\n");
    EXPECT_EQ(lineOf(greeted), PONG);
    // The console is copied after this line has arrived, so the order of the lines can be judged
    // in one fixed text.
    ASSERT_TRUE(server.waitConsole("peer '?' (127.0.0.3) disconnected"));
    std::string console = server.console();
    size_t why = console.find("  !! no hello within 10 s -- dropping the connection\n");
    ASSERT_NE(why, std::string::npos) << console;
    EXPECT_LT(why, console.find("peer '?' (127.0.0.2) disconnected"));
    EXPECT_EQ(server.countConsole("peer 'Idle' (127.0.0.1) disconnected"), 0u);
}
