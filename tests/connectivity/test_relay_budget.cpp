// The relay's pure parts: budget refill arithmetic, token comparison and token shape.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "connectivity/net_peers.h"
#include "connectivity/relay.h"
#include "rooms/room_table.h"
#include "server/config.h"
#include "server/slots.h"
#include "server/text.h"

namespace {

// With this many milliseconds, elapsed times rate times 1024 no longer fits in 64 bits even at 1
// KB/s, so its rows pin the result where plain multiplication would wrap.
constexpr uint64_t MAX_ELAPSED = std::numeric_limits<uint64_t>::max();
// The cap minus this value does not fit in an int64_t, so the room left under the cap cannot be
// found by plain signed subtraction.
constexpr int64_t MIN_BUDGET = std::numeric_limits<int64_t>::min();

// `expected` is the whole balance after the refill, not the amount added: {-16383, 100, 32} ends
// at -13107.
struct RefillCase {
    int64_t budget;
    // Unsigned, so a clock that has gone backwards cannot be expressed here; refillRelayBudgets
    // has to skip such a room before it gets this far.
    uint64_t elapsedMs;
    int32_t kbps;
    int64_t expected;
};

TEST(RelayBudget, RefillArithmetic) {
    // Bytes gained are elapsedMs x kbps x 1024 / 1000, rounded down, and the sum is held to the
    // cap. The row with 125 ms at 1 KB/s gives exactly 128; a budget that starts above the cap is
    // brought down to it.
    const RefillCase cases[] = {
        {0, 100, 32, 3276},                      // 3276.8 bytes, the remainder dropped
        {0, 1000, 32, 32768},                    // exactly 32 x 1024 in a second
        {0, 1, 32, 32},                          // 32.768
        {-16383, 100, 32, -16383 + 3276},        // an overdraft is paid back first
        {RELAY_BUDGET_CAP, 100, 32, RELAY_BUDGET_CAP},
        {RELAY_BUDGET_CAP - 10, 100, 32, RELAY_BUDGET_CAP},
        {0, 3600000, 32, RELAY_BUDGET_CAP},      // an idle hour stays at the cap
        {5, 0, 32, 5},
        {5, 100, 0, 5},                          // 0 KB/s: the burst and nothing more
        {5, 100, -1, 5},                         // a negative rate refills nothing
        {5, MAX_ELAPSED, INT32_MIN, 5},
        {0, 100, INT32_MAX, RELAY_BUDGET_CAP},
        {0, MAX_ELAPSED, INT32_MAX, RELAY_BUDGET_CAP},
        {0, MAX_ELAPSED, 1, RELAY_BUDGET_CAP},
        {MIN_BUDGET, MAX_ELAPSED, INT32_MAX, RELAY_BUDGET_CAP},
        {MIN_BUDGET, 125, 1, MIN_BUDGET + 128},
        {MIN_BUDGET, 1, 1, MIN_BUDGET + 1},
        {std::numeric_limits<int64_t>::max(), 100, 32, RELAY_BUDGET_CAP},
        {0, 124, INT32_MAX, RELAY_BUDGET_CAP},
        {0, 1, 24000, 24576},                    // 1 ms at 24000 KB/s, well under the cap
    };
    for (const RefillCase& c : cases) {
        EXPECT_EQ(refilledBudget(c.budget, c.elapsedMs, c.kbps), c.expected)
            << "budget " << c.budget << ", elapsed " << c.elapsedMs << ", kbps " << c.kbps;
    }
}

TEST(RelayBudget, TurnByTurnRefillLosesTheRemainders) {
    int64_t budget = 0;
    // Each turn gains 3276 of 3276.8 bytes, and the lost 0.8 is not carried over: ten turns fall 8
    // bytes short.
    for (int turn = 0; turn < 10; ++turn) budget = refilledBudget(budget, 100, 32);
    EXPECT_EQ(budget, 32760);  // against 32768 for one refill of the whole second
}

TEST(RelayBudget, RefillNeverPassesTheCap) {
    for (int32_t kbps : {1, 32, 1000, 2000000000, INT32_MAX}) {
        int64_t budget = -16383;
        // The last pass uses 7^22, about 3.9e18. One more multiplication wraps modulo 2^64 to
        // about 8.9e18, still above the bound, so the loop ends after 23 refills; another factor
        // or bound needs the same check.
        for (uint64_t elapsed = 1; elapsed < MAX_ELAPSED / 4; elapsed *= 7) {
            budget = refilledBudget(budget, elapsed, kbps);
            ASSERT_LE(budget, RELAY_BUDGET_CAP) << "kbps " << kbps << ", elapsed " << elapsed;
        }
        // Even 1 KB/s gets here, because the late steps are long enough to pay off the overdraft
        // and fill the budget.
        EXPECT_EQ(budget, RELAY_BUDGET_CAP);
    }
}

// These tests work on the global room table and config. The table is reset on both sides of each
// test, and the rate is set anew each time, so the -5 one test uses does not reach the next test
// of this fixture.
class RelayRoomRefill : public ::testing::Test {
protected:
    void SetUp() override {
        resetRoomTable();
        config.relayKbps = 32;
    }
    void TearDown() override { resetRoomTable(); }
    // Fills an entry of the global table in place and returns a reference to it, so a test sees
    // what refillRelayBudgets writes without looking the room up again.
    Room& relayRoom(int index, int64_t budget, int64_t refillMs, const char* transport = "relay") {
        Room& room = rooms[index];
        room.inUse = true;
        room.transport = transportFromText(transport);
        room.relayBudget = budget;
        room.relayRefillMs = refillMs;
        return room;
    }
};

TEST_F(RelayRoomRefill, EveryRelayRoomRefillsFromItsOwnClock) {
    Room& a = relayRoom(0, 0, 1000);
    // Index 5 leaves unused entries in between, so a walk that stopped at the first unused room
    // would miss this one.
    Room& b = relayRoom(5, 100, 1050);
    refillRelayBudgets(1100);
    EXPECT_EQ(a.relayBudget, 3276);
    EXPECT_EQ(a.relayRefillMs, 1100);
    EXPECT_EQ(b.relayBudget, 100 + 1638);  // 50 ms: 1638.4
    EXPECT_EQ(b.relayRefillMs, 1100);
}

// 500 ms at 32 KB/s would add 16384 bytes, so a room refilled by mistake shows up clearly against
// the 7 it started with.
TEST_F(RelayRoomRefill, OnlyRelayRoomsInUseWhoseClockIsBehind) {
    Room& direct = relayRoom(1, 7, 1000, "direct");
    Room& steam = relayRoom(2, 7, 1000, "steam");
    Room& none = relayRoom(3, 7, 1000, "");
    Room& ahead = relayRoom(4, 7, 2000);
    Room& now = relayRoom(6, 7, 1500);
    Room& unused = relayRoom(7, 7, 1000);
    unused.inUse = false;
    refillRelayBudgets(1500);
    for (Room* room : {&direct, &steam, &none, &ahead, &now, &unused}) EXPECT_EQ(room->relayBudget, 7);
    // The clock is not pulled back to 1500. Taken as unsigned, 1500 - 2000 would be a huge elapsed
    // time and would fill the budget at once.
    EXPECT_EQ(ahead.relayRefillMs, 2000);
    EXPECT_EQ(direct.relayRefillMs, 1000);
}

TEST_F(RelayRoomRefill, NegativeRateLeavesTheBudgetAlone) {
    config.relayKbps = -5;
    Room& room = relayRoom(0, 12, 1000);
    refillRelayBudgets(100000);
    EXPECT_EQ(room.relayBudget, 12);
    // The clock moves on though nothing was added, so a positive rate set later does not pay for
    // the 99 seconds already passed.
    EXPECT_EQ(room.relayRefillMs, 100000);
}

// The pairs differ in the last byte, the first byte, or the length on either side; both length
// orders are there because a comparison led by one length alone could miss the other.
TEST(RelayToken, ComparisonLooksAtLengthAndEveryByte) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"0123456789abcdef", "0123456789abcdef", true},
        {"0123456789abcdef", "0123456789abcdee", false},
        {"0123456789abcdef", "1123456789abcdef", false},
        {"0123456789abcdef", "0123456789abcde", false},
        {"0123456789abcde", "0123456789abcdef", false},
        {"", "", true},
        {"", "a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(constantTimeEqual(c.a, strlen(c.a), c.b, strlen(c.b)), c.equal) << c.a << " vs " << c.b;
}

TEST(RelayToken, SixteenLowercaseHexAndFreshEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        newRelayToken(0);
        // Copied into a string because the next newRelayToken(0) writes to the same field.
        std::string token = netPeers[0].relayToken;
        ASSERT_EQ(token.size(), 16u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 50u);  // 64 random bits each: a repeat means no randomness
    // Slot 0 and its peer are global, so they are put back for whichever test runs next.
    resetSlot(slots[0]);
    resetNetPeer(0);
}

// Budget and clock start at zero, so the values checked afterwards must come from
// startRelayRoom(room, host slot). A clock left at 0 would make the first refill count all the
// time since zero.
TEST(RelayRoomStart, FullBudgetClockNowAndAHostToken) {
    resetRoomTable();
    rooms[3].inUse = true;
    rooms[3].relayBudget = 0;
    rooms[3].relayRefillMs = 0;
    startRelayRoom(3, 9);
    EXPECT_EQ(rooms[3].relayBudget, RELAY_BUDGET_CAP);
    EXPECT_GT(rooms[3].relayRefillMs, 0);
    EXPECT_EQ(strlen(netPeers[9].relayToken), 16u);
    resetSlot(slots[9]);
    resetNetPeer(9);
    resetRoomTable();
}

}  // namespace
