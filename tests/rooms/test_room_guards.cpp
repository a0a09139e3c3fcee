// The guards of the rooms: wrong passwords per address and per room as pure functions
// with the clock passed in, and the real server locking a guessing address out.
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
