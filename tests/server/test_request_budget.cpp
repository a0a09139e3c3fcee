// The request budget: its refill arithmetic and weights with the clock passed in, a
// mod's normal traffic played against it, and on the wire a connection that floods
// valid requests slowed, never dropped or told off, while a bystander is answered.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

#include "server/request_budget.h"
#include "server/slots.h"
#include "server/text.h"
#include "tests/support/harness.h"
#include "tests/support/rooms.h"

namespace {

constexpr uint64_t MAX_ELAPSED = std::numeric_limits<uint64_t>::max();
constexpr int64_t MIN_BUDGET = std::numeric_limits<int64_t>::min();
constexpr int64_t BURST = REQUEST_BUDGET_BURST;
constexpr int64_t RATE = REQUEST_BUDGET_RATE;

TEST(RequestBudget, RefillArithmetic) {
    const struct {
        int64_t budget;
        uint64_t elapsedMs;
        int64_t expected;
    } cases[] = {
        {0, 1, 4194},                         // 4194.304 bytes, the remainder dropped
        {-REQUEST_BUDGET_RATE, 1000, 0},      // exactly the rate in a second
        {-34000, 8, -34000 + 33554},          // a debt is paid back first
        {-34000, 9, -34000 + 37748},
        {BURST, 5, BURST},
        {BURST - 10, 5, BURST},               // never above the burst
        {0, 3600000, BURST},                  // an idle hour
        {5, 0, 5},
        {BURST + 7, 0, BURST},
        {MIN_BUDGET, MAX_ELAPSED, BURST},     // free of overflow at the edges
        {MIN_BUDGET, 1000, MIN_BUDGET + REQUEST_BUDGET_RATE},
        {MIN_BUDGET, 0, MIN_BUDGET},
        {-1, MAX_ELAPSED, BURST},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refilledRequestBudget(c.budget, c.elapsedMs), c.expected) << c.budget << " after " << c.elapsedMs;
    }
}

TEST(RequestBudget, RepaidExactlyWhenTheRefillSaysSo) {
    const int64_t debts[] = {-1, -4194, -4195, -34000, -REQUEST_BUDGET_RATE, -REQUEST_BUDGET_RATE - 1, -8192 - 36864};
    for (int64_t budget : debts) {
        uint64_t ms = msUntilRepaid(budget);
        EXPECT_GE(refilledRequestBudget(budget, ms), 0) << budget;
        EXPECT_LT(refilledRequestBudget(budget, ms - 1), 0) << budget;
    }
    EXPECT_EQ(msUntilRepaid(0), 0u);
    EXPECT_EQ(msUntilRepaid(BURST), 0u);
    EXPECT_EQ(msUntilRepaid(MIN_BUDGET), 2199023255552000ull);  // 2^63 bytes at 2^22 a second
}

TEST(RequestBudget, WeightIsTheLineAFixedPartAndTheListItCarried) {
    EXPECT_EQ(requestWeight(13, 0), 13 + REQUEST_WEIGHT);            // a ping
    EXPECT_EQ(requestWeight(13, 34000), 13 + REQUEST_WEIGHT + 34000);  // a list of 64 rooms
    EXPECT_EQ(requestWeight(3490, 0), 3490 + REQUEST_WEIGHT);        // a full chunk
}

class BudgetRecords : public ::testing::Test {
protected:
    void SetUp() override {
        for (ClientSlot& slot : slots) resetSlot(slot);
        resetRequestBudgets();
        slots[7].inUse = true;
        slots[7].serial = 41;
        copyToFixed(slots[7].address, sizeof slots[7].address, "10.0.0.1");
    }
    void TearDown() override {
        for (ClientSlot& slot : slots) resetSlot(slot);
        resetRequestBudgets();
    }
};

TEST_F(BudgetRecords, ADebtHoldsTheConnectionUntilItIsRepaidAndANewOccupantStartsAfresh) {
    uint64_t now = 1000;
    EXPECT_FALSE(requestBudgetSpent(7, now));
    EXPECT_EQ(requestBudgetWaitMs(now), -1);
    chargeRequest(7, uint64_t(BURST), now);  // exactly the burst: at zero, still served
    EXPECT_FALSE(requestBudgetSpent(7, now));
    chargeRequest(7, 34000, now);
    EXPECT_TRUE(requestBudgetSpent(7, now));
    uint64_t due = msUntilRepaid(-34000);
    EXPECT_EQ(requestBudgetWaitMs(now), int(due));
    EXPECT_TRUE(requestBudgetSpent(7, now + due - 1));
    EXPECT_EQ(requestBudgetWaitMs(now + due - 1), 1);
    EXPECT_FALSE(requestBudgetSpent(7, now + due));
    EXPECT_EQ(requestBudgetWaitMs(now + due), -1);
    chargeRequest(7, 1000000, now + due);
    slots[7].serial = 42;  // the slot was taken by a connection from another address
    copyToFixed(slots[7].address, sizeof slots[7].address, "10.0.0.2");
    EXPECT_FALSE(requestBudgetSpent(7, now + due));
    slots[7].inUse = false;
    EXPECT_EQ(requestBudgetWaitMs(now + due), -1);
}

// Reconnecting buys nothing: a new connection of an address starts with the least its
// connections had left, refilled meanwhile; another address, or the same one once its
// debt is repaid, starts with the whole burst; connections alive meanwhile keep theirs.
TEST_F(BudgetRecords, ANewConnectionStartsWithWhatItsAddressHasLeft) {
    const uint64_t now = 1000;
    slots[8].inUse = true;
    slots[8].serial = 50;
    copyToFixed(slots[8].address, sizeof slots[8].address, "10.0.0.1");
    EXPECT_FALSE(requestBudgetSpent(8, now));  // a friend on the same address, already connected
    chargeRequest(7, uint64_t(BURST) + 100000, now);
    ASSERT_TRUE(requestBudgetSpent(7, now));
    const uint64_t due = msUntilRepaid(-100000);
    struct Case {
        const char* address;
        uint64_t at;
        bool spent;
    };
    const Case cases[] = {
        {"10.0.0.1", now, true},
        {"10.0.0.1", now + due - 1, true},
        {"10.0.0.1", now + due, false},
        {"10.0.0.2", now, false},
    };
    int32_t serial = 100;
    for (const Case& c : cases) {
        slots[9].inUse = true;
        slots[9].serial = ++serial;
        copyToFixed(slots[9].address, sizeof slots[9].address, c.address);
        EXPECT_EQ(requestBudgetSpent(9, c.at), c.spent) << c.address << " at +" << c.at - now;
    }
    EXPECT_FALSE(requestBudgetSpent(8, now));
    // A churn of connections that each spend the burst gets no more than one would.
    int handled = 0;
    for (uint64_t t = now + due; t < now + due + 1000; ++t) {
        slots[9].serial = ++serial;  // a new connection every millisecond
        copyToFixed(slots[9].address, sizeof slots[9].address, "10.0.0.3");
        while (!requestBudgetSpent(9, t) && handled < 1000000) {
            chargeRequest(9, 34000, t);
            ++handled;
        }
    }
    EXPECT_LE(handled, int((BURST + RATE) / 34000) + 2);
    slots[8].inUse = slots[9].inUse = false;
}

// A mod's day in the lobby, one millisecond at a time: hello and its 36 KB welcome,
// five lists, a create and a ping at once; then a list every 2 s, a ping a second,
// and an upload of 2600-byte chunks at 1000 a second (2.6 MB/s) for 20 s. No line
// ever finds the budget spent.
TEST_F(BudgetRecords, AModsNormalTrafficNeverMeetsTheBudget) {
    const size_t list = 36864;
    const size_t chunkLine = 3490;
    uint64_t now = 5000;
    int met = 0;
    auto line = [&](size_t bytes, size_t listBytes) {
        if (requestBudgetSpent(7, now)) ++met;
        chargeRequest(7, requestWeight(bytes, listBytes), now);
    };
    line(40, list);  // hello
    for (int i = 0; i < 5; ++i) line(13, list);
    line(120, 0);  // create
    line(13, 0);   // ping
    for (int ms = 1; ms <= 20000; ++ms) {
        now = 5000 + uint64_t(ms);
        if (ms % 2000 == 0) line(13, list);
        if (ms % 1000 == 0) line(13, 0);
        line(chunkLine, 0);
    }
    EXPECT_EQ(met, 0);
}

// ---- on the wire -----------------------------------------------------------------------

TEST(RequestBudgetWire, AFloodOfListsIsSlowedNotDroppedWhileABystanderIsAnswered) {
    // Twenty rooms from one address: no per-address cap.
    qt::Server server({"--quiet", "--max-per-address", "0"});
    // 20 rooms of long escaped names make a list of about 8 KB: the burst is spent
    // after some 60 of them.
    std::vector<std::unique_ptr<qt::Client>> hosts;
    for (int i = 0; i < 20; ++i) {
        hosts.push_back(std::make_unique<qt::Client>(server.port));
        hosts.back()->hello(rt::numbered("host", i));
        std::string name(44, '\x01');
        name += std::to_string(100 + i);
        hosts.back()->sendLine({{"t", "create"}, {"name", name}});
        ASSERT_TRUE(rt::awaitType(*hosts.back(), "room"));
    }
    qt::Client flooder(server.port);
    flooder.hello("flooder");
    const std::string expected = rt::listRooms(flooder);
    ASSERT_GT(expected.size(), 7000u);
    qt::Client bystander(server.port);
    bystander.hello("bystander");

    constexpr int LISTS = 300;  // about 2.4 MB of replies: some 0.4 s at the rate
    std::atomic<int> received{0};
    std::atomic<bool> allSame{true};
    std::thread reader([&] {
        for (int n = 0; n < LISTS; ++n) {
            auto reply = flooder.line(10000);
            if (!reply) return;
            if (*reply != expected) allSame = false;
            ++received;
        }
    });
    std::string lines;
    for (int n = 0; n < LISTS; ++n) lines += "{\"t\":\"list\"}\n";
    ASSERT_TRUE(flooder.send(lines));
    bystander.send("{\"t\":\"ping\"}\n");
    EXPECT_EQ(bystander.line(3000), R"({"t":"pong"})");
    int answeredByThen = received;
    reader.join();
    EXPECT_LT(answeredByThen, LISTS) << "the flood was not slowed";
    EXPECT_EQ(received, LISTS);  // nothing dropped
    EXPECT_TRUE(allSame);        // every reply the list, no error among them
    flooder.send("{\"t\":\"ping\"}\n");
    EXPECT_EQ(flooder.line(3000), R"({"t":"pong"})");  // still connected
}

}  // namespace
