// Fair shares: the limit rules as pure functions with the clock passed in, the console's
// masking of control bytes, and the real server holding each address and connection to
// its share. A second address is another loopback source address (127.0.0.2 and on).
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
#include "rooms/room_guards.h"
#include "server/console.h"
#include "server/console_limits.h"
#include "server/serial.h"
#include "server/slots.h"
#include "tests/support/harness.h"
#include "tests/support/rooms.h"

namespace {

using json = nlohmann::json;
using rt::lineOf;

const std::string PONG = R"({"t":"pong"})";
const std::string TOO_MANY = R"({"msg":"too many connections from your address","t":"error"})";
const std::string NO_HELLO = R"({"msg":"no hello within 10 s -- dropping the connection","t":"error"})";
const std::string WRONG = R"({"code":"password","msg":"wrong password","t":"error"})";
const std::string NOT_JSON = R"({"msg":"that line is not a JSON object","t":"error"})";

std::string formatted(const char* format, ...) {
    std::string out;
    va_list args;
    va_start(args, format);
    formatConsoleText(out, format, args);
    va_end(args);
    return out;
}

// Where `needle` occurs for the n-th time (from 1), or npos.
size_t nthPosition(const std::string& text, const std::string& needle, int n) {
    size_t at = std::string::npos;
    for (int i = 0; i < n; ++i) {
        at = text.find(needle, at == std::string::npos ? 0 : at + 1);
        if (at == std::string::npos) break;
    }
    return at;
}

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

// ---- pure rules ----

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

TEST(PasswordGuessing, TwentyWithinTenMinutesBlockUntilTheyAreOlder) {
    auto table = std::make_unique<GuessTable>();
    const uint32_t guesser = 0xCB007107, other = 0xC6336401;
    for (int i = 0; i < 19; ++i) {
        EXPECT_FALSE(noteWrongPassword(*table, guesser, 1000 + uint64_t(i) * 1000));
        EXPECT_FALSE(guessingBlocked(*table, guesser, 1000 + uint64_t(i) * 1000));
    }
    EXPECT_TRUE(noteWrongPassword(*table, guesser, 60000));  // the 20th
    EXPECT_TRUE(guessingBlocked(*table, guesser, 60000));
    EXPECT_FALSE(guessingBlocked(*table, other, 60000));
    // Blocked until the oldest of the 20 is ten minutes old, then one guess per
    // failure that ages out.
    EXPECT_TRUE(guessingBlocked(*table, guesser, 1000 + PASSWORD_WINDOW_MS - 1));
    EXPECT_FALSE(guessingBlocked(*table, guesser, 1000 + PASSWORD_WINDOW_MS));
    EXPECT_TRUE(noteWrongPassword(*table, guesser, 1000 + PASSWORD_WINDOW_MS));
    EXPECT_FALSE(guessingBlocked(*table, guesser, 2000 + PASSWORD_WINDOW_MS));

    // One failure every 32 s never has 20 within ten minutes.
    for (int i = 0; i < 60; ++i) {
        uint64_t now = 10000000 + uint64_t(i) * 32000;
        EXPECT_FALSE(noteWrongPassword(*table, other, now)) << i;
        EXPECT_FALSE(guessingBlocked(*table, other, now)) << i;
    }
}

TEST(PasswordGuessing, MemoryIsBoundedAndBlockedAddressesAreKeptLongest) {
    auto table = std::make_unique<GuessTable>();
    const uint32_t blocked = 0x0A000001;
    for (int i = 0; i < ADDRESS_WRONG_PASSWORDS; ++i) noteWrongPassword(*table, blocked, 1000);
    // Many more addresses than records, each with one failure and all newer.
    for (uint32_t a = 0; a < uint32_t(GUESS_RECORDS) * 3; ++a) noteWrongPassword(*table, 0xC0000000 + a, 2000 + a);
    EXPECT_EQ(liveGuessRecords(*table, 5000), GUESS_RECORDS);
    EXPECT_TRUE(guessingBlocked(*table, blocked, 5000));
    // Everything is forgotten once its window has passed.
    EXPECT_EQ(liveGuessRecords(*table, 2000 + GUESS_RECORDS * 3 + PASSWORD_WINDOW_MS), 0);
    EXPECT_FALSE(guessingBlocked(*table, blocked, 1000 + PASSWORD_WINDOW_MS));
}

TEST(PasswordGuessing, AnAddressOverItsLimitIsNeverForgottenForANewOne) {
    auto table = std::make_unique<GuessTable>();
    for (uint32_t a = 0; a < uint32_t(GUESS_RECORDS); ++a)
        for (int i = 0; i < ADDRESS_WRONG_PASSWORDS; ++i) noteWrongPassword(*table, 0x0A000000 + a, 1000 + a);
    // Every record blocks: the newcomers' failures find no record to take.
    for (uint32_t a = 0; a < 100; ++a)
        for (int i = 0; i < ADDRESS_WRONG_PASSWORDS; ++i)
            EXPECT_FALSE(noteWrongPassword(*table, 0xC0000000 + a, 5000));
    for (uint32_t a = 0; a < uint32_t(GUESS_RECORDS); ++a)
        ASSERT_TRUE(guessingBlocked(*table, 0x0A000000 + a, 6000)) << a;
    EXPECT_FALSE(guessingBlocked(*table, 0xC0000000, 6000));
    // An address that blocks no more is free to give way again.
    EXPECT_FALSE(noteWrongPassword(*table, 0xC0000001, 1000 + PASSWORD_WINDOW_MS));
    EXPECT_FALSE(guessingBlocked(*table, 0x0A000000, 1000 + PASSWORD_WINDOW_MS));
}

TEST(RoomGuard, TenWrongWithinAMinuteBlockTheRoomForAMinute) {
    RoomGuard guard{};
    // A player who mistypes twice is never held up.
    EXPECT_EQ(noteRoomFailure(guard, 1000), 0u);
    EXPECT_EQ(noteRoomFailure(guard, 2000), 0u);
    EXPECT_FALSE(roomBlocked(guard, 3000));
    for (int i = 2; i < 9; ++i) EXPECT_EQ(noteRoomFailure(guard, 1000 + uint64_t(i) * 1000), 0u) << i;
    EXPECT_FALSE(roomBlocked(guard, 10000));
    EXPECT_EQ(noteRoomFailure(guard, 60999), ROOM_FIRST_BLOCK_MS);  // the 10th, within the minute
    EXPECT_TRUE(roomBlocked(guard, 60999));
    EXPECT_TRUE(roomBlocked(guard, 60999 + ROOM_FIRST_BLOCK_MS - 1));
    EXPECT_FALSE(roomBlocked(guard, 60999 + ROOM_FIRST_BLOCK_MS));

    // Ten failures spread over more than a minute never block.
    RoomGuard slow{};
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(noteRoomFailure(slow, uint64_t(i) * 6700), 0u) << i;
        EXPECT_FALSE(roomBlocked(slow, uint64_t(i) * 6700)) << i;
    }
}

TEST(RoomGuard, BlocksDoubleWhileTheGuessingGoesOnAndStartShortAfterAQuietHalfHour) {
    RoomGuard guard{};
    uint64_t now = 1000;
    const uint64_t expected[] = {60, 120, 240, 480, 960, 1920, 3600, 3600};
    for (uint64_t seconds : expected) {
        for (int i = 0; i < ROOM_WRONG_PASSWORDS - 1; ++i) EXPECT_EQ(noteRoomFailure(guard, now), 0u);
        EXPECT_EQ(noteRoomFailure(guard, now), seconds * 1000);
        // Refused attempts all through the block keep the room's memory fresh.
        for (uint64_t t = now; t < guard.blockedUntilMs; t += 60000) {
            EXPECT_TRUE(roomBlocked(guard, t));
            noteRoomRefusal(guard, t);
        }
        now = guard.blockedUntilMs;
        EXPECT_FALSE(roomBlocked(guard, now));
    }
    // Half an hour without a single attempt: the next block is short again.
    now += ROOM_FORGIVE_MS;
    for (int i = 0; i < ROOM_WRONG_PASSWORDS - 1; ++i) noteRoomFailure(guard, now);
    EXPECT_EQ(noteRoomFailure(guard, now), ROOM_FIRST_BLOCK_MS);
}

TEST(RoomGuard, ADistributedGuesserComparesFewPinsInTwelveHours) {
    // Any number of addresses: one attempt every 50 ms, as fast as the block allows.
    RoomGuard guard{};
    int compared = 0;
    const uint64_t end = 12ull * 3600 * 1000;
    for (uint64_t now = 0; now < end; now += 50) {
        if (roomBlocked(guard, now)) {
            noteRoomRefusal(guard, now);
            continue;
        }
        ++compared;
        noteRoomFailure(guard, now);
    }
    // About 170 of the 10,000 PINs: found with a chance under 2 %.
    EXPECT_LT(compared, 200);
    EXPECT_GT(compared, ROOM_WRONG_PASSWORDS);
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

TEST(ConsoleErrorLines, TenInAnyTenSecondsThenOneSummaryThenTenSecondsOfSilence) {
    const struct {
        uint64_t now;
        ErrorLine line;
    } steps[] = {
        // Five early and five late lines: the eleventh is within 10 s of the sixth.
        {0, ERROR_LINE_SHOWN},     {1, ERROR_LINE_SHOWN},     {2, ERROR_LINE_SHOWN},
        {3, ERROR_LINE_SHOWN},     {4, ERROR_LINE_SHOWN},     {9000, ERROR_LINE_SHOWN},
        {9001, ERROR_LINE_SHOWN},  {9002, ERROR_LINE_SHOWN},  {9003, ERROR_LINE_SHOWN},
        {9004, ERROR_LINE_SHOWN},
        {9999, ERROR_LINE_SUMMARY},  // the first line is still within 10 s
        {10000, ERROR_LINE_HIDDEN},  {19998, ERROR_LINE_HIDDEN},
        {19999, ERROR_LINE_SHOWN},   // ten seconds after the summary
        {20000, ERROR_LINE_SHOWN},   {20001, ERROR_LINE_SHOWN},   {20002, ERROR_LINE_SHOWN},
        {20003, ERROR_LINE_SHOWN},   {20004, ERROR_LINE_SHOWN},   {20005, ERROR_LINE_SHOWN},
        {20006, ERROR_LINE_SHOWN},   {20007, ERROR_LINE_SHOWN},   {20008, ERROR_LINE_SHOWN},
        {20009, ERROR_LINE_SUMMARY},
    };
    ErrorLineWindow window;
    int step = 0;
    for (const auto& s : steps) EXPECT_EQ(nextErrorLine(window, s.now), s.line) << "step " << step++ << " at " << s.now;
    EXPECT_EQ(window.hidden, 4u);

    // Lines that come slower than one a second are all shown.
    ErrorLineWindow slow;
    for (uint64_t t = 0; t < 100; ++t) EXPECT_EQ(nextErrorLine(slow, 1000 + t * 1001), ERROR_LINE_SHOWN) << t;
}

TEST(ConsoleAddressLines, FiftyInAnyTenSecondsPerAddressThenOneSummary) {
    auto table = std::make_unique<AddressLineTable>();
    const uint32_t noisy = 0xCB007107, quiet = 0xCB007108;
    // Half the budget early and half late: the next line is within 10 s of the first.
    for (int i = 0; i < ADDRESS_LINES_SHOWN; ++i)
        EXPECT_EQ(nextAddressLine(*table, noisy, i < 25 ? uint64_t(i) : uint64_t(9000 + i)), ERROR_LINE_SHOWN) << i;
    const struct {
        uint32_t address;
        uint64_t now;
        ErrorLine line;
    } steps[] = {
        {noisy, 9999, ERROR_LINE_SUMMARY},  // the first line is still within 10 s
        {quiet, 9999, ERROR_LINE_SHOWN},    // another address has its own budget
        {noisy, 10000, ERROR_LINE_HIDDEN},
        {noisy, 19998, ERROR_LINE_HIDDEN},
        {noisy, 19999, ERROR_LINE_SHOWN},   // ten seconds after the summary
    };
    int step = 0;
    for (const auto& s : steps)
        EXPECT_EQ(nextAddressLine(*table, s.address, s.now), s.line) << "step " << step++ << " at " << s.now;

    // Lines slower than five a second are all shown.
    for (uint64_t t = 0; t < 200; ++t)
        EXPECT_EQ(nextAddressLine(*table, quiet, 30000 + t * 201), ERROR_LINE_SHOWN) << t;
}

TEST(ConsoleAddressLines, MemoryIsBoundedAndTheQuietestAddressGivesWay) {
    auto table = std::make_unique<AddressLineTable>();
    const uint32_t noisy = 0xCB007107;
    for (int i = 0; i <= ADDRESS_LINES_SHOWN; ++i) nextAddressLine(*table, noisy, 1000);  // the last is the summary
    // Many more addresses than records, one line each and all newer: the address in
    // its silence outlives every one of them.
    for (uint32_t a = 0; a < uint32_t(LINE_RECORDS) * 3; ++a)
        EXPECT_EQ(nextAddressLine(*table, 0xC0000000 + a, 1000 + a / 100), ERROR_LINE_SHOWN) << a;
    EXPECT_EQ(liveLineRecords(*table, 2000), LINE_RECORDS);
    EXPECT_EQ(nextAddressLine(*table, noisy, 2000), ERROR_LINE_HIDDEN);
    // Everything is forgotten once it has been quiet for 10 s.
    EXPECT_EQ(liveLineRecords(*table, 2000 + ADDRESS_LINE_WINDOW_MS), 0);
    EXPECT_EQ(nextAddressLine(*table, noisy, 2000 + ADDRESS_LINE_WINDOW_MS), ERROR_LINE_SHOWN);
}

TEST(ConsoleAddressLines, AddressesAtTheirLimitAreNeverForgottenWhenMoreCome) {
    auto table = std::make_unique<AddressLineTable>();
    // Every record taken by an address that has used its share, half of them into
    // their silence: a thousand newcomers find no record to take.
    for (uint32_t a = 0; a < uint32_t(LINE_RECORDS); ++a)
        for (int i = 0; i < ADDRESS_LINES_SHOWN + int(a % 2); ++i) nextAddressLine(*table, 0x0A000000 + a, 1000);
    for (uint32_t a = 0; a < 1000; ++a)
        EXPECT_EQ(nextAddressLine(*table, 0xC0000000 + a, 2000 + a), ERROR_LINE_SHOWN) << a;  // left to the budget
    for (uint32_t a = 0; a < uint32_t(LINE_RECORDS); ++a)
        EXPECT_EQ(nextAddressLine(*table, 0x0A000000 + a, 3000), a % 2 ? ERROR_LINE_HIDDEN : ERROR_LINE_SUMMARY) << a;
    // One record under its limit is the one that gives way.
    auto mixed = std::make_unique<AddressLineTable>();
    for (uint32_t a = 0; a < uint32_t(LINE_RECORDS); ++a)
        for (int i = 0; i <= (a == 7 ? 0 : ADDRESS_LINES_SHOWN); ++i) nextAddressLine(*mixed, 0x0A000000 + a, 1000);
    EXPECT_EQ(nextAddressLine(*mixed, 0xC0000000, 2000), ERROR_LINE_SHOWN);
    for (int i = 1; i < ADDRESS_LINES_SHOWN; ++i) nextAddressLine(*mixed, 0xC0000000, 2000);
    EXPECT_EQ(nextAddressLine(*mixed, 0xC0000000, 2000), ERROR_LINE_SUMMARY);  // it has a record of its own
    EXPECT_EQ(nextAddressLine(*mixed, 0x0A000000 + 6, 2000), ERROR_LINE_HIDDEN);
}

TEST(ConnectionSerial, WrapsToOneAndNeverGivesAHeldSerial) {
    static ClientSlot table[3];
    for (ClientSlot& slot : table) resetSlot(slot);
    EXPECT_EQ(nextSerial(0, table, 3), 1);
    EXPECT_EQ(nextSerial(41, table, 3), 42);
    EXPECT_EQ(nextSerial(INT32_MAX - 1, table, 3), INT32_MAX);
    EXPECT_EQ(nextSerial(INT32_MAX, table, 3), 1);
    EXPECT_EQ(nextSerial(-7, table, 3), 1);

    table[0].inUse = true;
    table[0].serial = 1;
    table[1].inUse = true;
    table[1].serial = 5;
    table[1].partnerSerial = 2;  // a pipe end's reference to its partner
    table[1].ownerSerial = 3;
    table[2].serial = 4;  // a free slot holds nothing
    EXPECT_EQ(nextSerial(INT32_MAX, table, 3), 4);
    EXPECT_EQ(nextSerial(4, table, 3), 6);
}

TEST(ConsoleText, ControlBytesAreShownAsQuestionMarks) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"x\n[06:00:00] room ZZZZ destroyed", "x?[06:00:00] room ZZZZ destroyed"},
        {"\x1b[2J", "?[2J"},
        {"a\rb\tc\x7f", "a?b?c?"},
        {std::string("\x01\x1f\x20\x7e", 4), "?? ~"},
        {"Bj\xc3\xb6rn \xe2\x82\xac", "Bj\xc3\xb6rn \xe2\x82\xac"},  // UTF-8 is left alone
        {"\x80\xff", "\x80\xff"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatted("peer '%s' (%s)", c.text.c_str(), "1.2.3.4"),
                                          "peer '" + c.shown + "' (1.2.3.4)") << c.text;
    // Longer than the first reservation, and a short line after it in the same text.
    std::string longText(1000, 'L');
    longText[500] = '\n';
    std::string out;
    std::string expected = longText;
    expected[500] = '?';
    EXPECT_EQ(formatted("%s", longText.c_str()), expected);
    EXPECT_EQ(formatted("%d %s", 7, "ok"), "7 ok");
}

// ---- the real server ----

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

TEST(FairShares, TwentyWrongPasswordsLockAnAddressOutOfPasswordedRooms) {
    qt::Server server;
    qt::Client host = rt::peer(server, "Host");
    std::string code = rt::create(host, {{"name", "pin"}, {"pw", "1234"}});
    qt::Client openHost = rt::peer(server, "Open");
    std::string openCode = rt::create(openHost, {{"name", "open"}});
    // The guesses go to three rooms in turn, so that no room's own guard (10 a minute)
    // is reached before the address's.
    std::vector<qt::Client> others;
    std::vector<std::string> guessed = {code};
    for (int r = 0; r < 2; ++r) {
        others.push_back(rt::peer(server, rt::numbered("Other", r)));
        guessed.push_back(rt::create(others.back(), {{"name", rt::numbered("pin", r)}, {"pw", "1234"}}));
    }

    // Four connections of five guesses each: none reaches the per-connection drop.
    for (int c = 0; c < 4; ++c) {
        qt::Client guesser(server.port, "127.0.0.3");
        guesser.hello("Guess");
        for (int g = 0; g < 5; ++g) {
            guesser.sendLine({{"t", "join"}, {"room", guessed[size_t(c * 5 + g) % 3]}, {"pw", std::to_string(c * 5 + g)}});
            EXPECT_EQ(lineOf(guesser), WRONG);
        }
    }
    EXPECT_EQ(server.countConsole("' gave a wrong password ("), 20u);
    EXPECT_TRUE(server.waitConsole("too many wrong passwords from 127.0.0.3 -- its joins to rooms with a password "
                                   "are refused for up to 10 minutes\n"));

    // A fresh connection from that address: even the right password is refused, as an
    // ordinary wrong one, and the sixth refusal still drops the connection.
    qt::Client fresh(server.port, "127.0.0.3");
    fresh.hello("Fresh");
    const json attempts[] = {"1234", nullptr, "", "9", "99", "999"};
    for (const json& pw : attempts) {
        json join = {{"t", "join"}, {"room", code}};
        if (!pw.is_null()) join["pw"] = pw;
        fresh.sendLine(join);
        EXPECT_EQ(lineOf(fresh), WRONG) << pw;
    }
    std::vector<std::string> lines;
    EXPECT_TRUE(fresh.closedWithin(3000, &lines));
    EXPECT_EQ(lines, std::vector<std::string>{R"({"msg":"too many wrong passwords -- dropping the connection","t":"error"})"});
    EXPECT_EQ(server.countConsole("' gave a wrong password ("), 20u);  // none of them compared
    EXPECT_EQ(server.countConsole("too many wrong passwords from 127.0.0.3"), 1u);

    // Rooms without a password stay open to that address, and the right password
    // from another address still works.
    qt::Client later(server.port, "127.0.0.3");
    later.hello("Later");
    rt::join(later, openCode, {&openHost});
    qt::Client friendly(server.port, "127.0.0.2");
    friendly.hello("Friend");
    rt::join(friendly, code, {&host}, {{"pw", "1234"}});
}

TEST(FairShares, AFloodOfBadLinesPrintsTenLinesAndOneSummary) {
    qt::Server server;
    qt::Client flooder = rt::peer(server, "Flood");
    std::string flood;
    for (int i = 0; i < 50; ++i) flood += "not json\n";
    flooder.send(flood + "{\"t\":\"ping\"}\n");
    for (int i = 0; i < 50; ++i) ASSERT_EQ(lineOf(flooder), NOT_JSON) << i;  // the peer gets every error
    EXPECT_EQ(lineOf(flooder), PONG);

    const std::string shown = "  !! that line is not a JSON object\n";
    const std::string summary = "  !! further errors to 'Flood' (127.0.0.1) not shown for 10 s\n";
    std::string console = server.console();
    EXPECT_EQ(server.countConsole(shown), 10u);
    EXPECT_EQ(server.countConsole(summary), 1u);
    EXPECT_LT(nthPosition(console, shown, 10), console.find(summary));

    // The cap is per connection: another one's error is printed.
    // The console line follows the reply, so each count waits for another line.
    qt::Client other(server.port, "127.0.0.2");
    other.send("still not json\n");
    EXPECT_EQ(lineOf(other), NOT_JSON);
    EXPECT_TRUE(server.waitCount(shown, 11));
    flooder.send("again\n");
    EXPECT_EQ(lineOf(flooder), NOT_JSON);
    other.send("and again\n");
    EXPECT_EQ(lineOf(other), NOT_JSON);
    EXPECT_TRUE(server.waitCount(shown, 12));
    EXPECT_EQ(server.countConsole(shown), 12u);
    EXPECT_EQ(server.countConsole(summary), 1u);
}

// A reconnect loop from one address prints the address's budget of lines and one
// summary, while another address is still heard; with the per-address cap off (a
// server behind a proxy) every line is printed.
TEST(FairShares, AReconnectLoopPrintsItsAddressBudgetAndOneSummary) {
    constexpr int LOOPS = 40;  // four lines each: connection, hello, error, disconnection
    const std::string summary = "  !! further lines about 127.0.0.2 not shown for 10 s\n";
    for (bool capped : {true, false}) {
        SCOPED_TRACE(capped ? "default limits" : "--max-per-address 0");
        qt::Server server(capped ? std::vector<std::string>{} : std::vector<std::string>{"--max-per-address", "0"});
        size_t before = server.countConsole("\n");
        for (int i = 0; i < LOOPS; ++i) {
            qt::Client guesser(server.port, "127.0.0.2");
            guesser.hello("G");
            guesser.send("not json\n");
            EXPECT_EQ(lineOf(guesser), NOT_JSON) << i;
        }
        if (!capped) {
            ASSERT_TRUE(server.waitCount("peer 'G' (127.0.0.2) disconnected", LOOPS));
        }
        qt::Client other = rt::peer(server, "Other");  // from 127.0.0.1
        std::string console = server.console();
        size_t otherAt = console.find("connection from 127.0.0.1 ");
        ASSERT_NE(otherAt, std::string::npos);
        size_t guesserLines = size_t(std::count(console.begin(), console.begin() + long(otherAt), '\n')) - before;
        if (capped) {
            EXPECT_EQ(guesserLines, size_t(ADDRESS_LINES_SHOWN) + 1);
            EXPECT_EQ(server.countConsole(summary), 1u);
            EXPECT_LT(console.find(summary), otherAt);
        } else {
            EXPECT_EQ(guesserLines, size_t(LOOPS) * 4);
            EXPECT_EQ(server.countConsole(summary), 0u);
        }
        EXPECT_EQ(server.countConsole("peer 'Other' (127.0.0.1) said hello"), 1u);
    }
}

// One request on the admin socket; its reply line, or "" when none came in 3 s.
std::string adminRequest(const std::string& path, const std::string& line) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, (line + "\n").data(), line.size() + 1, MSG_NOSIGNAL) == ssize_t(line.size() + 1)) {
        char chunk[4096];
        pollfd ready{fd, POLLIN, 0};
        while (reply.find('\n') == std::string::npos && poll(&ready, 1, 3000) > 0) {
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            reply.append(chunk, size_t(n));
        }
    }
    close(fd);
    return reply.substr(0, reply.find('\n'));
}

// Past the budget for the whole server, lines about peers are counted, not printed,
// and their count is reported; admin lines and the lines of the stop still print.
// Forty addresses each stay within their own cap of 50 lines, so that nothing but the
// budget holds the lines back.
TEST(FairShares, PeerLinesPastTheServersBudgetAreCountedWhileAdminAndStopLinesPrint) {
    constexpr int HOSTS = 40, ROOMS = 20;  // two lines a room (created, destroyed), two a host
    // The log folder is a subfolder, so that the ban file beside it is the test's own.
    const std::string dir = qt::makeTempDir(), socketPath = dir + "/admin.sock";
    qt::ServerOptions options;
    options.logDir = dir + "/logs";
    options.args = {"--admin-socket", socketPath};
    qt::Server server(options);
    std::string rooms;
    for (int i = 0; i < ROOMS; ++i) rooms += R"({"t":"create","name":"r"})" "\n" R"({"t":"leave"})" "\n";
    rooms += R"({"t":"ping"})" "\n";
    uint64_t start = qt::nowMs();
    std::vector<qt::Client> hosts;
    for (int h = 0; h < HOSTS; ++h) {
        qt::Client& host = hosts.emplace_back(server.port, ("127.0.0." + std::to_string(10 + h)).c_str());
        host.hello("Host");
        ASSERT_TRUE(host.send(rooms));
        int replies = 0;
        for (std::optional<std::string> line; replies < ROOMS * 8 && (line = host.line()) && *line != PONG;)
            ++replies;
        ASSERT_LT(replies, ROOMS * 8) << "no pong for host " << h;
    }
    uint64_t seconds = (qt::nowMs() - start) / 1000 + 1;
    EXPECT_EQ(adminRequest(socketPath, R"({"t":"ban","address":"127.0.0.9"})").find(R"({"ban":)"), 0u);
    EXPECT_TRUE(server.waitConsole("admin: banned 127.0.0.9 until lifted"));
    const std::string perAddress = " not shown for 10 s\n";
    EXPECT_EQ(server.countConsole(perAddress), 0u);
    auto shownAboutPeers = [&server] {
        return server.countConsole("connection from 127.0.0.") + server.countConsole("said hello") +
               server.countConsole("' created by 'Host'") + server.countConsole("destroyed -- host 'Host' left");
    };
    size_t shown = shownAboutPeers();
    EXPECT_LE(shown, size_t(PEER_LINE_BURST) + size_t(PEER_LINES_PER_SECOND) * seconds);
    EXPECT_LT(shown, size_t(HOSTS * (ROOMS * 2 + 2)));

    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.countConsole(") disconnected\n"), size_t(HOSTS));  // the stop's lines print
    // Every line about the peers was either printed or counted in a report.
    const std::string report = " console lines about peers not shown in the last 10 s\n";
    std::string console = server.console();
    size_t counted = 0;
    for (size_t at = console.find(report); at != std::string::npos; at = console.find(report, at + 1))
        counted += std::stoul(console.substr(console.rfind("  !! ", at) + 5));
    EXPECT_EQ(shownAboutPeers() + counted, size_t(HOSTS * (ROOMS * 2 + 2)));
    EXPECT_GT(counted, 0u);
    qt::removeTree(dir);
}

TEST(ConsoleText, PeerTextCannotForgeALineOrReachTheTerminal) {
    qt::Server server;
    const struct {
        std::string name;
        std::string shown;
    } names[] = {
        {"x\n[06:00:00] room ZZZZ gone", "x?[06:00:00] room ZZZZ gone"},
        {"\x1b[2J\x1b]0;owned\x07", "?[2J?]0;owned?"},
        {"tab\tcr\rdel\x7f", "tab?cr?del?"},
    };
    for (const auto& n : names) {
        qt::Client peer(server.port);
        std::string welcome = peer.hello(n.name);
        // The wire keeps the name as it was sent.
        EXPECT_EQ(json::parse(welcome).value("you", ""), n.name);
        EXPECT_TRUE(server.waitConsole("peer '" + n.shown + "' (127.0.0.1) said hello")) << n.shown;
        peer.sendLine({{"t", "create"}, {"name", "room " + n.name}});
        EXPECT_NE(lineOf(peer).find("\"t\":\"joined\""), std::string::npos);
        EXPECT_TRUE(server.waitConsole("'room " + n.shown + "' created by '" + n.shown + "'")) << n.shown;
    }
    std::string console = server.console();
    EXPECT_EQ(console.find("\n[06:00:00] room ZZZZ"), std::string::npos);
    for (char c : console) {
        unsigned char byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte == '\n' || (byte >= 32 && byte != 127)) << int(byte);
    }
}
