// The room table: name comparison, room codes, default names and list order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rooms/room_list.h"
#include "rooms/room_table.h"
#include "server/envelope.h"
#include "server/slots.h"
#include "server/text.h"
#include "tests/support/rooms.h"
#include "tests/support/slot_peers.h"

// Exercises the room table's helpers directly on the global rooms and slots, without sending
// protocol messages. Names and codes are compared with only ASCII letters folded, and that rule
// carries through code lookup, taken names and default names. The later tests claim rooms through
// the fixture, set their fields by hand and then read back codes, list order or relay counts.
TEST(EqualsIgnoreCase, FoldsOnlyAsciiCapitals) {
    EXPECT_TRUE(equalsIgnoreCase("Lobby", "LOBBY"));
    EXPECT_TRUE(equalsIgnoreCase("abcd", "ABCD"));
    EXPECT_TRUE(equalsIgnoreCase("", ""));
    EXPECT_FALSE(equalsIgnoreCase("Lobby\xC3\xA9", "LOBBY\xC3\x89"));  // é vs É
    EXPECT_FALSE(equalsIgnoreCase("Lobby", "Lobby "));
    EXPECT_FALSE(equalsIgnoreCase("[", "{"));  // 0x5B and 0x7B differ by 32 too
    EXPECT_FALSE(equalsIgnoreCase("@", "`"));
}

using rt::numbered;

class RoomTable : public ::testing::Test {
protected:
    void SetUp() override {
        resetRoomTable();
        for (auto& slot : slots) resetSlot(slot);
    }
    void TearDown() override {
        resetRoomTable();
        // One test swaps in a generator that returns only 0; left in place, it would give later
        // tests colliding codes.
        roomCodeRandom = rand;
    }
    // Needs a free room, since the index is used unchecked. The wipe comes first because it clears
    // inUse and the code, which are set after it.
    int makeRoom(const char* name, bool locked = false, bool password = false) {
        int k = findFreeRoom();
        wipeRoom(k);
        rooms[k].inUse = true;
        assignRoomCode(k);
        copyToFixed(rooms[k].name, sizeof rooms[k].name, name);
        rooms[k].locked = locked;
        rooms[k].hasPassword = password;
        return k;
    }
};

TEST_F(RoomTable, CodesUseTheAlphabetAndDiffer) {
    EXPECT_EQ(std::string(roomCodeAlphabet), "ABCDEFGHJKLMNPQRSTUVWXYZ23456789");
    // A fixed seed makes rand draw the same codes on each run.
    srand(12345);
    for (int i = 0; i < MAX_ROOMS; ++i) {
        int k = makeRoom(numbered("r", i).c_str());
        ASSERT_EQ(strlen(rooms[k].code), 4u);
        for (const char* c = rooms[k].code; *c; ++c) EXPECT_NE(strchr(roomCodeAlphabet, *c), nullptr);
        // The lookup must lead to this room, not to an earlier one with an equal code.
        EXPECT_EQ(findRoomByCode(rooms[k].code), k);
    }
    EXPECT_EQ(findFreeRoom(), -1);
}

TEST_F(RoomTable, CodeFallsBackToFullAfterTwoHundredCollisions) {
    static int draws = 0;
    // Index 0 is 'A', so each code drawn is "AAAA". The counter is static because a lambda used as
    // a plain function pointer can't capture a local.
    roomCodeRandom = [] { return ++draws, 0; };  // always "AAAA"
    int first = makeRoom("one");
    EXPECT_STREQ(rooms[first].code, "AAAA");
    draws = 0;
    int second = makeRoom("two");
    EXPECT_STREQ(rooms[second].code, "FULL");
    // Four draws per code and 200 tries give 800 draws before "FULL" is used. The reset above
    // drops the first room's own draws.
    EXPECT_EQ(draws, 200 * 4);
}

TEST_F(RoomTable, CodeLookupIgnoresCase) {
    int k = makeRoom("x");
    std::string lower = rooms[k].code;
    for (char& c : lower) c = char(tolower(c));
    EXPECT_EQ(findRoomByCode(lower.c_str()), k);
    EXPECT_EQ(findRoomByCode("????"), -1);
    // The code stays in the record, so the lookup has to skip rooms not in use.
    rooms[k].inUse = false;
    EXPECT_EQ(findRoomByCode(rooms[k].code), -1);
}

TEST_F(RoomTable, DefaultNameCountsUp) {
    makeRoom("anna");
    makeRoom("Anna-2");
    // "anna" takes "Anna" and "Anna-2" is taken as well, so counting goes on to 3.
    EXPECT_EQ(defaultRoomName("Anna"), "Anna-3");
    EXPECT_EQ(defaultRoomName("Bob"), "Bob");
    EXPECT_TRUE(roomNameTaken("LOBBY") == false);
    makeRoom("Lobby");
    EXPECT_TRUE(roomNameTaken("LOBBY"));
    EXPECT_FALSE(roomNameTaken("Lobby\xC3\xA9"));
}

TEST_F(RoomTable, DefaultNameSkipsEveryTakenNumber) {
    makeRoom("Zed");
    // With "Zed" itself this fills 60 rooms, so the table must hold at least that many.
    for (int n = 2; n <= 60; ++n) makeRoom(numbered("Zed-", n).c_str());
    EXPECT_EQ(defaultRoomName("Zed"), "Zed-61");
}

// Rooms are made out of order on purpose. Locked outweighs password: "both" lands in the locked
// group, after "locked", which was made before it.
TEST_F(RoomTable, ListGroupsOpenThenPasswordThenLocked) {
    int locked = makeRoom("locked", true, false);
    int password = makeRoom("password", false, true);
    int open = makeRoom("open");
    int both = makeRoom("both", true, true);
    qt::acceptedSlot(3, -1, "127.0.0.1", "hostname");
    rooms[open].members[0] = 3;
    // Only one member is filled in, yet the list must say 4: the figure comes from playerCount,
    // not from counting members.
    rooms[open].playerCount = 4;
    json list = buildRoomList();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]["id"], rooms[open].code);
    EXPECT_EQ(list[1]["id"], rooms[password].code);
    EXPECT_EQ(list[2]["id"], rooms[locked].code);
    EXPECT_EQ(list[3]["id"], rooms[both].code);
    EXPECT_EQ(list[0].dump(), std::string(R"({"cap":4,"host":"hostname","id":")") + rooms[open].code +
                                  R"(","locked":false,"name":"open","players":4,"pw":false})");
    EXPECT_EQ(list[1]["host"], "");
    EXPECT_EQ(list[3]["pw"], true);
    EXPECT_EQ(list[3]["locked"], true);
}

TEST_F(RoomTable, WipeAndRelayCount) {
    int a = makeRoom("a");
    int b = makeRoom("b");
    rooms[a].transport = transportFromText("relay");
    // The transport text is case-sensitive: "Relay" doesn't make a relay room, so the count is 1.
    rooms[b].transport = transportFromText("Relay");
    EXPECT_EQ(countRelayRooms(), 1);
    wipeRoom(a);
    EXPECT_FALSE(rooms[a].inUse);
    EXPECT_EQ(rooms[a].port, 27600);
    EXPECT_STREQ(rooms[a].code, "");
    EXPECT_EQ(countRelayRooms(), 0);
}
