// The guards of the rooms: wrong passwords per address and per room as pure functions
// with the clock passed in, the pace of a member's own changes, and the real server
// locking a guessing address out and keeping a griefer's toggles from flooding a room.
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

#include "rooms/room_guards.h"
#include "rooms/rooms.h"
#include "server/slots.h"
#include "tests/support/harness.h"
#include "tests/support/rooms.h"

namespace {

using json = nlohmann::json;
using rt::lineOf;

const std::string WRONG = R"({"code":"password","msg":"wrong password","t":"error"})";

}  // namespace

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

namespace {

constexpr uint64_t MINUTE = 60 * 1000;
constexpr uint64_t HOUR = 60 * MINUTE;

// One wrong PIN from each address in turn, each as soon as its own block allows, until
// `endMs`: how many were compared. The addresses are 10.0.0.1 and up.
int comparedWithin(RoomGuard& guard, int addresses, uint64_t endMs) {
    int compared = 0;
    std::vector<uint64_t> next(size_t(addresses), 0);
    for (;;) {
        auto soonest = std::min_element(next.begin(), next.end());
        if (*soonest >= endMs) return compared;
        uint32_t address = 0x0A000001 + uint32_t(soonest - next.begin());
        uint64_t now = *soonest;
        EXPECT_EQ(roomGuardWaitMs(guard, address, now), 0u);
        ++compared;
        uint64_t blockMs = noteRoomFailure(guard, address, now);
        *soonest = now + (blockMs > 0 ? blockMs : 1000);  // a second per guess besides
    }
}

}  // namespace

TEST(RoomGuard, OnlyTheAddressThatGuessedWrongIsHeldUpAndOnlyAtThatRoom) {
    auto guard = std::make_unique<RoomGuard>();
    guard->used = 0;
    const uint32_t typist = 0xC0A80001, guesser = 0xC0A80002, fresh = 0xC0A80003;
    // A player who mistypes twice still gets in, and its record is forgotten then.
    EXPECT_EQ(noteRoomFailure(*guard, typist, 1000), 0u);
    EXPECT_EQ(noteRoomFailure(*guard, typist, 2000), 0u);
    EXPECT_EQ(roomGuardWaitMs(*guard, typist, 3000), 0u);
    noteRoomSuccess(*guard, typist);
    EXPECT_EQ(noteRoomFailure(*guard, typist, 4000), 0u);
    EXPECT_EQ(noteRoomFailure(*guard, typist, 5000), 0u);

    // The sixth wrong one blocks that address alone, for an hour.
    for (int i = 1; i < ROOM_GUESSES_BEFORE_BLOCK; ++i) EXPECT_EQ(noteRoomFailure(*guard, guesser, 1000), 0u) << i;
    EXPECT_EQ(noteRoomFailure(*guard, guesser, 1000), ROOM_FIRST_BLOCK_MS);
    EXPECT_EQ(roomGuardWaitMs(*guard, guesser, 1000), ROOM_FIRST_BLOCK_MS);
    EXPECT_EQ(roomGuardWaitMs(*guard, guesser, 1000 + ROOM_FIRST_BLOCK_MS - 1), 1u);
    EXPECT_EQ(roomGuardWaitMs(*guard, guesser, 1000 + ROOM_FIRST_BLOCK_MS), 0u);
    // However many wrong guesses were made, an address that made none is compared.
    for (uint32_t a = 0; a < 100; ++a)
        for (int i = 0; i < 10; ++i) noteRoomFailure(*guard, 0x0A000000 + a, 2000);
    EXPECT_EQ(roomGuardWaitMs(*guard, fresh, 2000), 0u);
    EXPECT_EQ(roomGuardWaitMs(*guard, typist, 6000), 0u);
}

TEST(RoomGuard, BlocksDoubleWhileTheAddressGoesOnGuessingAndAreForgottenADayAfter) {
    auto guard = std::make_unique<RoomGuard>();
    guard->used = 0;
    const uint32_t guesser = 0xCB007107;
    uint64_t now = 5000;
    for (int i = 1; i < ROOM_GUESSES_BEFORE_BLOCK; ++i) noteRoomFailure(*guard, guesser, now);
    const uint64_t expectedMinutes[] = {60, 120, 240, 480, 960, 1440, 1440};
    for (uint64_t minutes : expectedMinutes) {
        EXPECT_EQ(noteRoomFailure(*guard, guesser, now), minutes * MINUTE);
        // Not compared while blocked: a failure noted then changes nothing.
        EXPECT_EQ(noteRoomFailure(*guard, guesser, now + 1), 0u);
        now += minutes * MINUTE;
        EXPECT_EQ(roomGuardWaitMs(*guard, guesser, now - 1), 1u);
        EXPECT_EQ(roomGuardWaitMs(*guard, guesser, now), 0u);
    }
    // A day without a wrong password after the last block: fresh guesses again.
    now += ROOM_GUESS_MEMORY_MS;
    for (int i = 1; i < ROOM_GUESSES_BEFORE_BLOCK; ++i) EXPECT_EQ(noteRoomFailure(*guard, guesser, now), 0u);
    EXPECT_EQ(noteRoomFailure(*guard, guesser, now), ROOM_FIRST_BLOCK_MS);
}

TEST(RoomGuard, APinIsFoundFromTwoHundredAddressesWithAChanceUnderOneFifthInTwelveHours) {
    struct Case {
        int addresses;
        uint64_t hours;
        int compared;  // the figures stated with the rule
    };
    const Case cases[] = {{1, 12, 9}, {1, 30 * 24, 39}, {200, 12, 1800}};
    for (const Case& c : cases) {
        auto guard = std::make_unique<RoomGuard>();
        guard->used = 0;
        int compared = comparedWithin(*guard, c.addresses, c.hours * HOUR);
        EXPECT_EQ(compared, c.compared) << c.addresses << " addresses, " << c.hours << " h";
        EXPECT_LT(compared, 10000 / 5);
    }
}

TEST(RoomGuard, MemoryIsBoundedAndALiveRecordIsNeverForgottenForANewAddress) {
    auto guard = std::make_unique<RoomGuard>();
    guard->used = 0;
    for (uint32_t a = 0; a < uint32_t(ROOM_GUESSERS); ++a)
        for (int i = 0; i < ROOM_GUESSES_BEFORE_BLOCK; ++i) noteRoomFailure(*guard, 0x0A000000 + a, 1000);
    // Every record is live: a new address's failures are not remembered here.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(noteRoomFailure(*guard, 0xC0000001, 2000), 0u);
    EXPECT_EQ(roomGuardWaitMs(*guard, 0xC0000001, 2000), 0u);
    for (uint32_t a = 0; a < uint32_t(ROOM_GUESSERS); ++a)
        ASSERT_EQ(roomGuardWaitMs(*guard, 0x0A000000 + a, 2000), ROOM_FIRST_BLOCK_MS - 1000) << a;
    // Once they no longer count, their places are free again.
    uint64_t later = 1000 + ROOM_FIRST_BLOCK_MS + ROOM_GUESS_MEMORY_MS;
    for (int i = 1; i < ROOM_GUESSES_BEFORE_BLOCK; ++i) EXPECT_EQ(noteRoomFailure(*guard, 0xC0000001, later), 0u);
    EXPECT_EQ(noteRoomFailure(*guard, 0xC0000001, later), ROOM_FIRST_BLOCK_MS);
    EXPECT_EQ(guard->used, ROOM_GUESSERS);
}

TEST(RoomGuard, TheRefusalSaysWhenToTryAgain) {
    const std::pair<uint64_t, const char*> cases[] = {
        {1, "too many wrong passwords for this room -- try again in a minute"},
        {MINUTE, "too many wrong passwords for this room -- try again in a minute"},
        {MINUTE + 1, "too many wrong passwords for this room -- try again in 2 minutes"},
        {10 * MINUTE, "too many wrong passwords for this room -- try again in 10 minutes"},
        {ROOM_FIRST_BLOCK_MS, "too many wrong passwords for this room -- try again in 60 minutes"},
        {90 * MINUTE, "too many wrong passwords for this room -- try again in 90 minutes"},
        {ROOM_LONGEST_BLOCK_MS, "too many wrong passwords for this room -- try again in 24 hours"},
    };
    for (const auto& [waitMs, expected] : cases) {
        char text[96];
        EXPECT_STREQ(roomGuardRefusal(waitMs, text, int(sizeof text)), expected) << waitMs;
    }
}

TEST(FairShares, TwentyWrongPasswordsLockAnAddressOutOfPasswordedRooms) {
    qt::Server server;
    qt::Client host = rt::peer(server, "Host");
    std::string code = rt::create(host, {{"name", "pin"}, {"pw", "1234"}});
    qt::Client openHost = rt::peer(server, "Open");
    std::string openCode = rt::create(openHost, {{"name", "open"}});
    // The guesses go to ten rooms, two to each, so that no room's own guard (the sixth
    // wrong one from an address) is reached before the address's.
    std::vector<qt::Client> others;
    std::vector<std::string> guessed = {code};
    for (int r = 0; r < 9; ++r) {
        others.emplace_back(server.port, ("127.0.9." + std::to_string(r / 3 + 1)).c_str());
        others.back().hello(rt::numbered("Other", r));
        guessed.push_back(rt::create(others.back(), {{"name", rt::numbered("pin", r)}, {"pw", "1234"}}));
    }

    // Four connections of five guesses each: none reaches the per-connection drop.
    for (int c = 0; c < 4; ++c) {
        qt::Client guesser(server.port, "127.0.0.3");
        guesser.hello("Guess");
        for (int g = 0; g < 5; ++g) {
            guesser.sendLine({{"t", "join"}, {"room", guessed[size_t(c * 5 + g) % 10]}, {"pw", std::to_string(c * 5 + g)}});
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

TEST(StateChanges, FourAtOnceThenFourASecond) {
    uint64_t pace = 0;
    const uint64_t start = 50000;
    for (int i = 0; i < STATE_CHANGES_BURST; ++i) {
        ASSERT_EQ(stateChangeWaitMs(pace, start), 0u) << i;
        pace = stateChangeTaken(pace, start);
    }
    struct Case {
        uint64_t at;
        uint64_t waitMs;
    };
    const Case cases[] = {{start, STATE_CHANGE_MS}, {start + 1, STATE_CHANGE_MS - 1}, {start + STATE_CHANGE_MS, 0}};
    for (const Case& c : cases) EXPECT_EQ(stateChangeWaitMs(pace, c.at), c.waitMs) << c.at - start;
    // A steady four a second always goes out; a quiet second gives the burst back.
    for (int i = 1; i <= 40; ++i) {
        uint64_t at = start + uint64_t(i) * STATE_CHANGE_MS;
        ASSERT_EQ(stateChangeWaitMs(pace, at), 0u) << i;
        pace = stateChangeTaken(pace, at);
    }
    uint64_t later = start + 41 * STATE_CHANGE_MS + 1000;
    for (int i = 0; i < STATE_CHANGES_BURST; ++i) {
        ASSERT_EQ(stateChangeWaitMs(pace, later), 0u) << i;
        pace = stateChangeTaken(pace, later);
    }
    EXPECT_GT(stateChangeWaitMs(pace, later), 0u);
}

TEST(StateChanges, AGriefersTogglesReachASlowMemberAFewTimesAndTheLastStateArrives) {
    qt::Server server;
    qt::Client host = rt::peer(server, "Host");
    std::string code = rt::create(host, {{"name", "open"}});
    qt::Client slow(server.port, 4096);
    slow.hello("Slow");
    rt::join(slow, code, {&host});
    qt::Client griefer(server.port, "127.0.0.2");
    griefer.hello("Grief");
    rt::join(griefer, code, {&host, &slow});

    // A thousand toggles in one write, the last one "away"; then a ping to know when
    // they were all handled.
    std::string flood;
    for (int i = 0; i < 1000; ++i) flood += i % 2 ? R"({"t":"away","on":true})" "\n" : R"({"t":"away","on":false})" "\n";
    ASSERT_TRUE(griefer.send(flood));
    ASSERT_TRUE(griefer.sendLine({{"t", "ping"}}));
    bool ponged = false;
    for (int i = 0; i < 2000 && !ponged; ++i) {
        auto line = griefer.line(3000);
        if (!line) break;
        ponged = *line == R"({"t":"pong"})";
    }
    ASSERT_TRUE(ponged);

    // Each member gets the first few at once and then one with the latest state.
    for (qt::Client* member : {&host, &slow}) {
        std::vector<json> states;
        for (int i = 0; i < 100; ++i) {
            auto message = member->message(1500);
            if (!message) break;
            if (message->value("t", "") == "room") states.push_back(*message);
        }
        ASSERT_FALSE(states.empty());
        EXPECT_LE(states.size(), size_t(STATE_CHANGES_BURST + 2));
        const json& last = states.back();
        EXPECT_EQ(last["players"][2]["name"], "Grief");
        EXPECT_EQ(last["players"][2]["away"], true);
        EXPECT_EQ(last.value("event", ""), "away");
        member->sendLine({{"t", "ping"}});
        EXPECT_EQ(lineOf(*member), R"({"t":"pong"})");
    }
}
