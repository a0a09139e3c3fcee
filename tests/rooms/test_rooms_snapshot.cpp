// The rooms' tables in a snapshot: a room of four with a password, its guards and a
// room state held back come back whole from what was written, and a damaged section
// is refused with nothing of it put in place.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rooms/room_guards.h"
#include "rooms/room_metrics.h"
#include "rooms/room_peers.h"
#include "rooms/room_table.h"
#include "rooms/rooms.h"
#include "rooms/rooms_snapshot.h"
#include "server/config.h"
#include "server/envelope.h"
#include "server/framing.h"
#include "server/slots.h"
#include "tests/support/slot_peers.h"

namespace {

using json = nlohmann::json;

std::string writeRooms() {
    std::vector<int> fds;
    auto sections = roomsSnapshotSections();
    std::string payload = writeSnapshot(sections, fds);
    EXPECT_TRUE(fds.empty()) << "the rooms' tables name no descriptor";
    return payload;
}

bool readRooms(const std::string& payload, std::string& why) {
    auto sections = roomsSnapshotSections();
    return readSnapshot(sections, payload.data(), payload.size(), {}, why);
}

// The tables as the process began, before any test touched them: reading it back is
// how a test empties every table, the private ones too.
const std::string& pristine() {
    static const std::string bytes = writeRooms();
    return bytes;
}

bool sameRoom(const Room& a, const Room& b) {
    bool same = a.inUse == b.inUse && strcmp(a.code, b.code) == 0 && strcmp(a.name, b.name) == 0 &&
                strcmp(a.hostAddr, b.hostAddr) == 0 && a.port == b.port && a.playerCount == b.playerCount &&
                a.locked == b.locked && a.hasPassword == b.hasPassword && strcmp(a.password, b.password) == 0 &&
                a.hostLanCount == b.hostLanCount && a.transport == b.transport && a.relayBudget == b.relayBudget &&
                a.relayRefillMs == b.relayRefillMs && a.relayedBytes == b.relayedBytes;
    for (int i = 0; i < ROOM_CAPACITY; ++i) same = same && a.members[i] == b.members[i];
    for (int i = 0; i < 4; ++i) same = same && strcmp(a.hostLan[i], b.hostLan[i]) == 0;
    return same;
}

class RoomsSnapshot : public ::testing::Test {
protected:
    void SetUp() override {
        pristine();
        config.quiet = true;
        config.relayRooms = 4;
        for (ClientSlot& slot : slots) resetSlot(slot);
        host = peers.open("203.0.113.1", "Hostess");
        for (int i = 0; i < 3; ++i) members[i] = peers.open("203.0.113.2", (std::string("M") + char('1' + i)).c_str());
        send(host, {{"t", "create"}, {"name", "Den"}, {"pw", "1234"}, {"lan", {"192.168.1.10", "10.0.0.5"}}});
        room = roomPeers[host].room;
        ASSERT_GE(room, 0);
        code = rooms[room].code;
        // A guesser gives six wrong passwords: its address is held up at this room,
        // and the sixth drops its connection.
        int guesser = peers.open("198.51.100.9", "Guesser");
        for (int i = 0; i < MAX_WRONG_PASSWORDS + 1; ++i)
            send(guesser, {{"t", "join"}, {"room", code}, {"pw", "000" + std::to_string(i)}});
        EXPECT_FALSE(slots[guesser].inUse);
        for (int i = 0; i < 3; ++i) send(members[i], {{"t", "join"}, {"room", code}, {"pw", "1234"}});
        ASSERT_EQ(rooms[room].playerCount, 4);
        // The host toggles the lock past the burst: the last change is held back.
        send(members[1], {{"t", "away"}, {"on", true}});
        for (int i = 0; i < STATE_CHANGES_BURST + 2; ++i) send(host, {{"t", "lock"}, {"on", i % 2 == 0}});
        rooms[room].relayedBytes = 12345;
    }
    void TearDown() override {
        std::string why;
        EXPECT_TRUE(readRooms(pristine(), why)) << why;
        peers.closeAll();
        resetRoomTable();
        resetRoomGuards();
        config = ServerConfig{};
    }
    void send(int index, const json& message) { processLine(index, serialize(message)); }

    qt::SlotPeers peers;
    int host = -1;
    int members[3] = {};
    int room = -1;
    std::string code;
};

}  // namespace

TEST_F(RoomsSnapshot, ARoomOfFourWithItsPasswordGuardsAndHeldStateComesBackWhole) {
    const std::string written = writeRooms();
    ASSERT_NE(written, pristine());
    const Room room0 = rooms[room];
    RoomPeer peers0[MAX_SLOTS];
    memcpy(peers0, roomPeers, sizeof peers0);
    const RoomMetrics metrics0 = roomMetrics;

    // Emptied by reading the first state back: every table, the guards and paces too.
    std::string why;
    ASSERT_TRUE(readRooms(pristine(), why)) << why;
    EXPECT_EQ(writeRooms(), pristine());
    EXPECT_FALSE(rooms[room].inUse);
    EXPECT_EQ(roomPeers[host].room, -1);

    ASSERT_TRUE(readRooms(written, why)) << why;
    EXPECT_EQ(writeRooms(), written);
    EXPECT_TRUE(sameRoom(rooms[room], room0));
    EXPECT_STREQ(rooms[room].password, "1234");
    EXPECT_STREQ(rooms[room].hostLan[1], "10.0.0.5");
    EXPECT_EQ(rooms[room].relayedBytes, 12345u);
    for (int i = 0; i < MAX_SLOTS; ++i) {
        EXPECT_EQ(roomPeers[i].room, peers0[i].room) << i;
        EXPECT_EQ(roomPeers[i].away, peers0[i].away) << i;
        EXPECT_EQ(roomPeers[i].wrongPasswords, peers0[i].wrongPasswords) << i;
    }
    EXPECT_EQ(memcmp(&roomMetrics, &metrics0, sizeof metrics0), 0);
    EXPECT_EQ(findRoomByCode(code.c_str()), room);

    // What the tables say still holds: the guesser's address is held up at the room,
    // the members' own is not, and the lock change held back goes out when due.
    int comeback = peers.open("198.51.100.9", "Comeback");
    EXPECT_GT(roomGuessingWaitMs(room, comeback), 50 * 60 * 1000u);
    EXPECT_EQ(roomGuessingWaitMs(room, members[0]), 0u);
    for (int lines = 0; lines < 100 && !peers.reply(members[0], 50).empty(); ++lines) {
    }  // what came before
    sendHeldRoomStates(monotonicMs() + 10 * 1000);
    json held = json::parse(peers.reply(members[0]), nullptr, false);
    ASSERT_TRUE(held.is_object());
    EXPECT_EQ(held.value("t", ""), "room");
    EXPECT_EQ(held.value("event", ""), "unlock");
    EXPECT_EQ(held.value("who", ""), "Hostess");
}

TEST_F(RoomsSnapshot, ADamagedSectionIsRefusedAndNothingOfItIsPutInPlace) {
    const std::string written = writeRooms();
    // A damaged snapshot made by writing a damaged table, which is put right at once.
    auto damaged = [&](auto spoil) {
        const Room room0 = rooms[room];
        const RoomPeer peer0 = roomPeers[host];
        spoil();
        std::string bytes = writeRooms();
        rooms[room] = room0;
        roomPeers[host] = peer0;
        return bytes;
    };
    std::string notAFlag = written;
    notAFlag[12] = 2;  // the first room's "in use", past the section's tag and length
    struct Case {
        const char* what;
        std::string payload;
    };
    const Case cases[] = {
        {"a member index past the slots", damaged([&] { rooms[room].members[2] = MAX_SLOTS; })},
        {"a member index below the slots", damaged([&] { rooms[room].members[0] = -1; })},
        {"a player count past the room's capacity", damaged([&] { rooms[room].playerCount = ROOM_CAPACITY + 1; })},
        {"a LAN count past its fields", damaged([&] { rooms[room].hostLanCount = 5; })},
        {"a transport the server does not know", damaged([&] { rooms[room].transport = Transport(7); })},
        {"a text without its end", damaged([&] { memset(rooms[room].password, 'x', sizeof rooms[room].password); })},
        {"a peer in a room past the table", damaged([&] { roomPeers[host].room = MAX_ROOMS; })},
        {"a flag that is neither", notAFlag},
        {"cut in the rooms", written.substr(0, written.size() / 2)},
        {"cut in the last byte", written.substr(0, written.size() - 1)},
    };
    for (const Case& c : cases) {
        std::string why;
        ASSERT_TRUE(readRooms(written, why)) << why;
        EXPECT_FALSE(readRooms(c.payload, why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        EXPECT_EQ(writeRooms(), written) << c.what << ": " << why;
    }
    // And from empty tables, nothing of a damaged snapshot shows.
    std::string why;
    ASSERT_TRUE(readRooms(pristine(), why)) << why;
    EXPECT_FALSE(readRooms(cases[0].payload, why));
    EXPECT_NE(why.find("rooms: "), std::string::npos) << why;
    EXPECT_EQ(writeRooms(), pristine());
}
