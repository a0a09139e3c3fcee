// The kept bytes of the room list, the "list" and "leave" replies and the welcome:
// after every kind of change that shows in the list they are, byte for byte, what a
// fresh serialisation of the table gives.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "rooms/room_list.h"
#include "rooms/room_peers.h"
#include "rooms/room_table.h"
#include "rooms/rooms.h"
#include "server/config.h"
#include "server/envelope.h"
#include "server/framing.h"
#include "server/slots.h"
#include "server/text.h"
#include "tests/support/slot_peers.h"

namespace {

// Sends protocol messages straight into the server's line handling and, after each change,
// compares the kept room-list strings with ones serialised on the spot from the live table. The
// fresh builders are the expected side: they read the same global rooms, slots and config as the
// server does, so a test must call them after the change it checks. They prove that kept and fresh
// agree, not that the list itself is right. The fixture resets those globals around each test, and
// its peers receive the real replies.
std::string freshListLine() {
    json reply = {{"t", "rooms"}, {"rooms", buildRoomList()}};
    addRelayStats(reply);
    return serialize(reply) + "\n";
}

std::string freshLeaveLine() { return serialize(json{{"t", "rooms"}, {"rooms", buildRoomList()}}) + "\n"; }

// storedName is the name as the slot keeps it, after shortening or the fallback, not the one sent.
// No newline is added, because reply() hands lines back without theirs.
std::string freshWelcome(const char* storedName) {
    json welcome = {{"t", "welcome"}, {"proto", PROTOCOL_VERSION}, {"you", storedName},
                    {"pw", true},     {"logs", logsEnabled()},    {"rooms", buildRoomList()}};
    addRelayStats(welcome);
    return serialize(welcome);
}

class KeptList : public ::testing::Test {
protected:
    void SetUp() override {
        config.quiet = true;
        config.relayRooms = 10;
        config.logFolder = "/nonexistent-kept-list";  // logs shown as enabled; nothing is stored
        resetRoomTable();
        for (ClientSlot& slot : slots) resetSlot(slot);
        // Opened after the loop above, which would otherwise reset its slot too. It joins no room
        // in these tests, so no room messages stand before its list replies.
        lister = peers.open("127.0.0.1", "lister");
    }
    void TearDown() override {
        peers.closeAll();
        resetRoomTable();
        // Tests change relayRooms and logFolder halfway through; without this the next suite would
        // start with their values.
        config = ServerConfig{};
    }
    // A peer opened with a name can send commands at once; one opened without it has to say hello
    // first, which is how the welcome is tested.
    int greeted(const char* name) { return peers.open("127.0.0.1", name); }
    // Through the line path a socket's bytes take, and so the one route table.
    void send(int index, const json& message) { processLine(index, serialize(message)); }

    // Every kept form against a fresh serialisation, and what a peer receives.
    void expectSameAsFresh(const std::string& step) {
        SCOPED_TRACE(step);
        EXPECT_EQ(std::string(roomListText()), serialize(buildRoomList()));
        EXPECT_EQ(std::string(roomListLine()), freshListLine());
        EXPECT_EQ(std::string(roomsAfterLeaveLine()), freshLeaveLine());
        send(lister, {{"t", "list"}});
        EXPECT_EQ(peers.reply(lister) + "\n", freshListLine());
        // A welcome answers a hello, so each check needs a new peer. It is disconnected at the end
        // so that the many steps don't pile up occupied slots.
        int newcomer = peers.open("127.0.0.1");
        send(newcomer, {{"t", "hello"}, {"name", "newcomer"}});
        EXPECT_EQ(peers.reply(newcomer), freshWelcome("newcomer"));
        disconnectSlot(newcomer);
    }

    qt::SlotPeers peers;
    int lister = -1;
};

TEST_F(KeptList, EveryKindOfChangeIsServedAsAFreshSerialisationWouldBe) {
    int a = greeted("anna");
    int b = greeted("bert");
    int c = greeted("cleo");
    int d = greeted("dora");
    int e = greeted("emil");
    // Looks the code up through the member's current room, so the member must be in one. The steps
    // call it inside their lambdas because no room exists yet when the array is built.
    auto codeOf = [](int member) { return std::string(rooms[roomPeers[member].room].code); };
    const struct {
        const char* step;
        std::function<void()> change;
    } steps[] = {
        {"no room", [] {}},
        {"create", [&] { send(a, {{"t", "create"}, {"name", "first"}}); }},
        {"create with a password", [&] { send(b, {{"t", "create"}, {"name", "second"}, {"pw", "secret"}}); }},
        {"join", [&] { send(c, {{"t", "join"}, {"room", codeOf(a)}}); }},
        {"join with the password", [&] { send(e, {{"t", "join"}, {"room", codeOf(b)}, {"pw", "secret"}}); }},
        {"lock", [&] { send(a, {{"t", "lock"}, {"on", true}}); }},
        {"unlock", [&] { send(a, {{"t", "lock"}, {"on", false}}); }},
        {"away", [&] { send(c, {{"t", "away"}, {"on", true}}); }},
        {"relay room", [&] { send(d, {{"t", "create"}, {"name", "relayed"}, {"tr", "relay"}}); }},
        {"relay limit", [] { config.relayRooms = 3; }},
        {"leave", [&] { send(c, {{"t", "leave"}}); }},
        {"host's name", [&] { copyToFixed(slots[a].name, sizeof slots[a].name, "anna \"the\" \x01host"); }},
        {"room name of control bytes and bad UTF-8",
         [&] { copyToFixed(rooms[roomPeers[b].room].name, sizeof rooms[roomPeers[b].room].name, "\x01\x1F\xFF\xC3 x"); }},
        {"a shorter name over a longer one",
         [&] { copyToFixed(rooms[roomPeers[b].room].name, sizeof rooms[roomPeers[b].room].name, "\x01"); }},
        {"joiner's password room left", [&] { send(e, {{"t", "leave"}}); }},
        {"host disconnects", [&] { disconnectSlot(b); }},
        {"relay room closed", [&] { closeRoom(roomPeers[d].room, "closed by the operator"); }},
        {"last room's host leaves", [&] { send(a, {{"t", "leave"}}); }},
    };
    // The steps build on each other: joining bert's room needs the one he created earlier, so the
    // order matters. Some steps write to config, a slot's name or a room's name directly, with no
    // message handled, and the kept bytes must still follow.
    for (const auto& step : steps) {
        step.change();
        expectSameAsFresh(step.step);
    }
}

TEST_F(KeptList, TheLeaveReplyIsTheKeptLineWithoutRelayFigures) {
    int a = greeted("anna");
    int c = greeted("cleo");
    send(a, {{"t", "create"}, {"name", "first"}});
    send(c, {{"t", "join"}, {"room", rooms[roomPeers[a].room].code}});
    send(c, {{"t", "leave"}});
    std::string last;
    // The replies to the join and any room messages are still queued before the leave reply.
    // Reading stops at the first empty reply, or after eight lines, and the last line read is the
    // one compared.
    for (int n = 0; n < 8; ++n) {
        std::string line = peers.reply(c, 200);
        if (line.empty()) break;
        last = line;
    }
    EXPECT_EQ(last + "\n", freshLeaveLine());
    // Checked on its own because the comparison above would also pass if both sides carried the
    // figures.
    EXPECT_EQ(last.find("\"relay\""), std::string::npos);
}

TEST_F(KeptList, TheWelcomeCarriesEachAskersOwnName) {
    const struct {
        json name;
        const char* stored;
    } cases[] = {
        {"plain", "plain"},
        {"quote \" and \\ backslash", "quote \" and \\ backslash"},
        {"\x01\x1F control", "\x01\x1F control"},
        {"bad \xFF\xC3 utf-8", "bad \xFF\xC3 utf-8"},
        {"", "player"},
        {12, "player"},
        {std::string(40, 'n'), "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
    };
    // A room in the table makes the list part of the welcome non-empty, so the name has to fit in
    // beside real entries.
    int a = greeted("anna");
    send(a, {{"t", "create"}, {"name", "first"}});
    // An empty name and a number both become "player", and forty letters are cut to what the slot
    // holds. Control and invalid bytes stay in the slot as sent; serialisation alone escapes or
    // replaces them.
    for (const auto& c : cases) {
        int peer = peers.open("127.0.0.1");
        send(peer, {{"t", "hello"}, {"name", c.name}});
        EXPECT_EQ(peers.reply(peer), freshWelcome(c.stored)) << c.name.dump();
        disconnectSlot(peer);
    }
    // No room changes here, so a welcome kept only by the state of the table would still say that
    // logs are enabled.
    config.logFolder.clear();  // "logs" false
    int peer = peers.open("127.0.0.1");
    send(peer, {{"t", "hello"}, {"name", "late"}});
    EXPECT_EQ(peers.reply(peer), freshWelcome("late"));
}

TEST_F(KeptList, AnUnchangedTableIsNotSerialisedAgain) {
    int a = greeted("anna");
    send(a, {{"t", "create"}, {"name", "first"}});
    // Taken after the create, which changes the list itself. A list request and a ping must leave
    // the version alone, while a lock shows in the list and must move it. Only a difference is
    // required, not a step of one.
    uint64_t version = roomListVersion();
    send(lister, {{"t", "list"}});
    send(a, {{"t", "ping"}});
    EXPECT_EQ(roomListVersion(), version);
    send(a, {{"t", "lock"}, {"on", true}});
    EXPECT_NE(roomListVersion(), version);
}

}  // namespace
