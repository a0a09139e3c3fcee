// Room flows over real loopback connections: every message compared whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "tests/support/rooms.h"

using rt::expand;
using rt::json;
using rt::lineOf;

// The path a new player takes: a host with a password and LAN addresses, a joiner
// that types the code in small letters. Over loopback both peers come from
// 127.0.0.1, so the joiner is behind the host's public address and is sent to the
// host's LAN address in its own subnet.
TEST(Rooms, NewUserHostsAndFriendJoinsWithCodeAndPassword) {
    qt::Server server;
    qt::Client host = rt::peer(server, "Mira", 27015);
    host.sendLine({{"t", "create"},
                   {"name", "Friday co-op"},
                   {"pw", "hunter2"},
                   {"addr", "203.0.113.7"},
                   {"lan", {"192.168.1.4", "10.0.0.5"}}});
    std::string joined = lineOf(host);
    json reply = json::parse(joined, nullptr, false);
    std::string code = reply.value("id", "");
    ASSERT_EQ(code.size(), 4u) << joined;
    // The code is known from the server's reply alone, so the expected lines carry $ID and
    // expand() puts the code in its place. Comparing them whole also proves that each later
    // message names this same room.
    std::map<std::string, std::string> ids = {{"$ID", code}};
    // Two lines answer a create, and their order is part of the check: first "joined", whose
    // player list is still empty, then the "room" state that lists the host. The password is sent
    // back as "pw":true, not as its text.
    EXPECT_EQ(joined, expand(R"({"addr":"203.0.113.7","cap":4,"id":"$ID","name":"Friday co-op","players":[],"port":27015,"pw":true,"role":"host","t":"joined","you":"Mira"})", ids));
    EXPECT_EQ(lineOf(host), expand(R"({"addr":"203.0.113.7","cap":4,"event":"create","id":"$ID","locked":false,"name":"Friday co-op","players":[{"away":false,"name":"Mira","role":"host"}],"port":27015,"pw":true,"t":"room","who":"Mira"})", ids));
    EXPECT_TRUE(server.waitConsole(expand("room $ID 'Friday co-op' created by 'Mira' (password) -- joiners will dial 203.0.113.7:27015\n", ids)));

    qt::Client joiner = rt::peer(server, "Tom");
    std::string lower = code;
    // std::tolower is undefined for negative values other than EOF, hence the unsigned char
    // parameter.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    joiner.sendLine({{"t", "join"}, {"room", lower}, {"pw", "hunter2"}, {"lan", {"10.0.0.9"}}});
    EXPECT_EQ(lineOf(joiner), expand(R"({"addr":"10.0.0.5","alts":["192.168.1.4","203.0.113.7"],"cap":4,"id":"$ID","name":"Friday co-op","port":27015,"pw":true,"role":"client","t":"joined","you":"Tom"})", ids));
    const char* players = R"([{"away":false,"name":"Mira","role":"host"},{"away":false,"name":"Tom","role":"client"}])";
    ids["$PLAYERS"] = players;
    // Both members are told of the join, but in different texts: the host's state carries the
    // public address, while the joiner's repeats the address and alternatives picked for that
    // joiner.
    EXPECT_EQ(lineOf(host), expand(R"({"addr":"203.0.113.7","cap":4,"event":"join","id":"$ID","locked":false,"name":"Friday co-op","players":$PLAYERS,"port":27015,"pw":true,"t":"room","who":"Tom"})", ids));
    EXPECT_EQ(lineOf(joiner), expand(R"({"addr":"10.0.0.5","alts":["192.168.1.4","203.0.113.7"],"cap":4,"event":"join","id":"$ID","locked":false,"name":"Friday co-op","players":$PLAYERS,"port":27015,"pw":true,"t":"room","who":"Tom"})", ids));
    EXPECT_TRUE(server.waitConsole(expand("room $ID: 'Tom' joined (2/4)\n", ids)));
}

// A host that connects over loopback runs on the server's machine; a joiner that
// also came over loopback is told the room's address as it is, and no LAN choice is
// made for it.
TEST(Rooms, LoopbackHostIsDialledAtTheRoomAddress) {
    qt::Server server;
    qt::Client host = rt::peer(server, "Host", 27015);
    // rt::create has read the host's own "joined" and "room" lines by the time it returns, so the
    // next line read from the host is the news of the join.
    std::string code = rt::create(host, {{"name", "Here"}, {"lan", {"192.168.1.4"}}, {"steam", "76561197960287930"}, {"tr", "steam"}});
    std::map<std::string, std::string> ids = {{"$ID", code}};
    qt::Client joiner = rt::peer(server, "Joe");
    joiner.sendLine({{"t", "join"}, {"room", code}, {"lan", {"192.168.1.7"}}});
    EXPECT_EQ(lineOf(joiner), expand(R"({"addr":"127.0.0.1","cap":4,"hreach":0,"hsteam":"76561197960287930","id":"$ID","name":"Here","port":27015,"pw":false,"role":"client","t":"joined","tr":"steam","you":"Joe"})", ids));
    // No address was picked for the joiner, so both members must receive the same text and its
    // tail is held once as $REST. The "steam" value given at create returns as "hsteam".
    ids["$REST"] = R"("locked":false,"name":"Here","players":[{"away":false,"name":"Host","role":"host"},{"away":false,"name":"Joe","role":"client"}],"port":27015,"pw":false,"t":"room","tr":"steam","who":"Joe")";
    EXPECT_EQ(lineOf(host), expand(R"({"addr":"127.0.0.1","cap":4,"event":"join","hreach":0,"hsteam":"76561197960287930","id":"$ID",$REST})", ids));
    EXPECT_EQ(lineOf(joiner), expand(R"({"addr":"127.0.0.1","cap":4,"event":"join","hreach":0,"hsteam":"76561197960287930","id":"$ID",$REST})", ids));
}

// A create without "addr", password or LAN list: the room's address falls back to the one the
// connection came from, 127.0.0.1. Unlike the password room in the first test, its console line
// has no "(password)" mark.
TEST(Rooms, HostJoinedAndFirstRoomMessage) {
    qt::Server server;
    qt::Client host = rt::peer(server, "Host", 27015);
    host.sendLine({{"t", "create"}, {"name", "Lobby"}, {"tr", "direct"}});
    std::string joined = lineOf(host);
    std::map<std::string, std::string> ids = {{"$ID", json::parse(joined, nullptr, false).value("id", "?")}};
    EXPECT_EQ(joined, expand(R"({"addr":"127.0.0.1","cap":4,"id":"$ID","name":"Lobby","players":[],"port":27015,"pw":false,"role":"host","t":"joined","tr":"direct","you":"Host"})", ids));
    EXPECT_EQ(lineOf(host), expand(R"({"addr":"127.0.0.1","cap":4,"event":"create","id":"$ID","locked":false,"name":"Lobby","players":[{"away":false,"name":"Host","role":"host"}],"port":27015,"pw":false,"t":"room","tr":"direct","who":"Host"})", ids));
    EXPECT_TRUE(server.waitConsole(expand("room $ID 'Lobby' created by 'Host' -- joiners will dial 127.0.0.1:27015\n", ids)));
    // The list gives a count of players in place of their names and leaves out the address. A
    // direct room takes none of the ten relay places, so "used" stays 0.
    EXPECT_EQ(rt::listRooms(host), expand(R"({"relay":{"max":10,"used":0},"rooms":[{"cap":4,"host":"Host","id":"$ID","locked":false,"name":"Lobby","players":1,"pw":false}],"t":"rooms"})", ids));
}

// Lock, unlock, away and back, each answered with the whole state to every member.
TEST(Rooms, LockAndAwayEventsReachEveryMember) {
    qt::Server server;
    qt::Client host = rt::peer(server, "Host");
    std::string code = rt::create(host, {{"name", "Den"}});
    qt::Client joiner = rt::peer(server, "Joe");
    // rt::join also reads the news that the named members get, so both peers start the steps with
    // nothing unread. Otherwise the reads in the loop would lag one message behind.
    rt::join(joiner, code, {&host});
    std::map<std::string, std::string> ids = {{"$ID", code}};
    // Builds the whole state line from the four parts that vary between steps. The host's away
    // flag is fixed to false because Joe alone sends "away", and 27600 is the port shown for a
    // peer made without one.
    auto state = [&](const char* locked, const char* joeAway, const char* event, const char* who) {
        return expand(R"({"addr":"127.0.0.1","cap":4,"event":")" + std::string(event) +
                          R"(","id":"$ID","locked":)" + locked +
                          R"(,"name":"Den","players":[{"away":false,"name":"Host","role":"host"},{"away":)" +
                          joeAway + R"(,"name":"Joe","role":"client"}],"port":27600,"pw":false,"t":"room","who":")" +
                          who + R"("})",
                      ids);
    };
    // One request and what it must cause. The steps share a room and run in order, so each
    // expected state, and each nullptr, depends on the flags left by the step before.
    struct Step {
        qt::Client* sender;
        json request;
        std::string expected;
        const char* console;  // the line printed, or nullptr when nothing changed
    } steps[] = {
        {&host, {{"t", "lock"}, {"on", true}}, state("true", "false", "lock", "Host"), "room $ID LOCKED by 'Host'\n"},
        // Already locked: the state is sent again, but nothing is printed.
        {&host, {{"t", "lock"}, {"on", true}}, state("true", "false", "lock", "Host"), nullptr},
        // Only a JSON boolean counts.
        {&host, {{"t", "lock"}, {"on", 1}}, state("false", "false", "unlock", "Host"), "room $ID unlocked by 'Host'\n"},
        {&host, {{"t", "lock"}}, state("false", "false", "unlock", "Host"), nullptr},
        {&host, {{"t", "lock"}, {"on", true}}, state("true", "false", "lock", "Host"), "room $ID LOCKED by 'Host'\n"},
        {&host, {{"t", "lock"}, {"on", "true"}}, state("false", "false", "unlock", "Host"), "room $ID unlocked by 'Host'\n"},
        {&joiner, {{"t", "away"}, {"on", true}}, state("false", "true", "away", "Joe"), "room $ID: 'Joe' is away (playing alone)\n"},
        // Sent and printed also when the flag does not change.
        {&joiner, {{"t", "away"}, {"on", true}}, state("false", "true", "away", "Joe"), "room $ID: 'Joe' is away (playing alone)\n"},
        {&joiner, {{"t", "away"}, {"on", 0}}, state("false", "false", "back", "Joe"), "room $ID: 'Joe' is back\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.request.dump());
        // Both counts are taken before the request. Some console lines occur twice in the table,
        // so merely finding the text would prove nothing: the "LOCKED" line of the fifth step must
        // raise its count from 1 to 2.
        size_t lines = server.countConsole("\n");
        size_t before = step.console ? server.countConsole(expand(step.console, ids)) : 0;
        step.sender->sendLine(step.request);
        // The sender gets no separate reply: both members read the same state line, whichever of
        // them asked. Reading both also leaves nothing over for the next step.
        EXPECT_EQ(lineOf(host), step.expected);
        EXPECT_EQ(lineOf(joiner), step.expected);
        if (step.console) {
            EXPECT_EQ(server.countConsole(expand(step.console, ids)), before + 1);
        } else {
            EXPECT_EQ(server.countConsole("\n"), lines);
        }
    }
}

TEST(Rooms, JoinerLeavesAndTheOthersAreTold) {
    qt::Server server;
    qt::Client host = rt::peer(server, "Host");
    std::string code = rt::create(host, {{"name", "Den"}});
    qt::Client a = rt::peer(server, "Ann");
    rt::join(a, code, {&host});
    qt::Client b = rt::peer(server, "Bob");
    rt::join(b, code, {&host, &a});
    std::map<std::string, std::string> ids = {{"$ID", code}};

    a.sendLine({{"t", "leave"}});
    // Ann's answer is the room list, already without her: two players, the host and Bob. It has no
    // "relay" part, which the answer to a list request does carry.
    EXPECT_EQ(lineOf(a), expand(R"({"rooms":[{"cap":4,"host":"Host","id":"$ID","locked":false,"name":"Den","players":2,"pw":false}],"t":"rooms"})", ids));
    std::string left = expand(R"({"addr":"127.0.0.1","cap":4,"event":"leave","id":"$ID","locked":false,"name":"Den","players":[{"away":false,"name":"Host","role":"host"},{"away":false,"name":"Bob","role":"client"}],"port":27600,"pw":false,"t":"room","who":"Ann"})", ids);
    EXPECT_EQ(lineOf(host), left);
    EXPECT_EQ(lineOf(b), left);
    EXPECT_TRUE(server.waitConsole(expand("room $ID: 'Ann' left (2 remain)\n", ids)));
    EXPECT_TRUE(a.quietFor(100));

    // Bob disconnects: the same departure, seen by the host alone.
    b.close();
    EXPECT_EQ(lineOf(host), expand(R"({"addr":"127.0.0.1","cap":4,"event":"leave","id":"$ID","locked":false,"name":"Den","players":[{"away":false,"name":"Host","role":"host"}],"port":27600,"pw":false,"t":"room","who":"Bob"})", ids));
    EXPECT_TRUE(server.waitConsole(expand("room $ID: 'Bob' left (1 remain)\n", ids)));
}

TEST(Rooms, HostLeavingEndsTheRoomForEveryone) {
    qt::Server server;
    qt::Client host = rt::peer(server, "Host");
    std::string code = rt::create(host, {{"name", "Den"}});
    qt::Client a = rt::peer(server, "Ann");
    rt::join(a, code, {&host});
    qt::Client b = rt::peer(server, "Bob");
    rt::join(b, code, {&host, &a});

    host.sendLine({{"t", "leave"}});
    EXPECT_EQ(lineOf(host), R"({"rooms":[],"t":"rooms"})");
    // Each joiner gets one "closed" line and then silence: no "leave" state for the host and no
    // room list.
    for (qt::Client* other : {&a, &b}) {
        EXPECT_EQ(lineOf(*other), R"({"msg":"the host left the room","t":"closed"})");
        EXPECT_TRUE(other->quietFor(50));
    }
    EXPECT_TRUE(server.waitConsole("room " + code + " destroyed -- host 'Host' left\n"));
    // The others are out of the room and may make one of their own.
    EXPECT_FALSE(rt::create(a, {{"name", "Den"}}).empty());
}

TEST(Rooms, HostDisconnectingEndsTheRoomBeforeItsDisconnectLine) {
    qt::Server server;
    qt::Client host = rt::peer(server, "Host");
    std::string code = rt::create(host);
    qt::Client a = rt::peer(server, "Ann");
    rt::join(a, code, {&host});
    host.close();
    EXPECT_EQ(lineOf(a), R"({"msg":"the host left the room","t":"closed"})");
    // ASSERT, because the order check needs this line: find() returns npos, the largest size_t,
    // for a missing text, and the EXPECT_LT below would then pass without it.
    ASSERT_TRUE(server.waitConsole("peer 'Host' (127.0.0.1) disconnected\n"));
    const std::string& console = server.console();
    size_t destroyed = console.find("room " + code + " destroyed -- host 'Host' left\n");
    ASSERT_NE(destroyed, std::string::npos);
    EXPECT_LT(destroyed, console.find("peer 'Host' (127.0.0.1) disconnected\n"));
    EXPECT_EQ(rt::listRooms(a), R"({"relay":{"max":10,"used":0},"rooms":[],"t":"rooms"})");
}

TEST(Rooms, AwayFlagOutsideARoomAndAcrossTheHostsDeparture) {
    qt::Server server;
    qt::Client host = rt::peer(server, "Host");
    std::string code = rt::create(host, {{"name", "Den"}});
    qt::Client a = rt::peer(server, "Ann");
    a.sendLine({{"t", "away"}, {"on", true}});  // in no room: silent
    EXPECT_TRUE(a.quietFor(100));
    a.sendLine({{"t", "join"}, {"room", code}});
    // A join is answered with "joined" first and the "room" state second. The player list with the
    // flag is in the second, so the first is read and dropped. The flag Ann set before she was in
    // a room must show there.
    lineOf(a);
    std::string joinState = lineOf(a);
    EXPECT_NE(joinState.find(R"({"away":true,"name":"Ann","role":"client"})"), std::string::npos) << joinState;
    lineOf(host);

    // The host's departure does not clear Ann's flag; she brings it to the next room.
    host.sendLine({{"t", "leave"}});
    lineOf(host);
    lineOf(a);
    std::string second = rt::create(host, {{"name", "Den 2"}});
    a.sendLine({{"t", "join"}, {"room", second}});
    lineOf(a);
    joinState = lineOf(a);
    EXPECT_NE(joinState.find(R"({"away":true,"name":"Ann","role":"client"})"), std::string::npos) << joinState;
    lineOf(host);

    // Leaving by herself clears it.
    a.sendLine({{"t", "leave"}});
    // Takes off Ann's room list and the host's "leave" state; the reads after the last join would
    // otherwise return stale lines.
    lineOf(a);
    lineOf(host);
    a.sendLine({{"t", "join"}, {"room", second}});
    lineOf(a);
    joinState = lineOf(a);
    EXPECT_NE(joinState.find(R"({"away":false,"name":"Ann","role":"client"})"), std::string::npos) << joinState;
}

// Open rooms first, then rooms with a password, then locked ones (with or without).
TEST(Rooms, ListGroupsOpenThenPasswordThenLocked) {
    qt::Server server;
    // The rooms are made in the reverse of the expected order, so a list in order of creation
    // would fail. The locked room has a password too, which shows that the lock decides its group.
    qt::Client locked = rt::peer(server, "L");
    std::string l = rt::create(locked, {{"name", "locked"}, {"pw", "x"}});
    locked.sendLine({{"t", "lock"}, {"on", true}});
    lineOf(locked);
    qt::Client secret = rt::peer(server, "S");
    std::string s = rt::create(secret, {{"name", "secret"}, {"pw", "x"}});
    qt::Client open = rt::peer(server, "O");
    std::string o = rt::create(open, {{"name", "open"}});
    EXPECT_EQ(rt::listRooms(open), expand(R"({"relay":{"max":10,"used":0},"rooms":[)"
                                          R"({"cap":4,"host":"O","id":"$O","locked":false,"name":"open","players":1,"pw":false},)"
                                          R"({"cap":4,"host":"S","id":"$S","locked":false,"name":"secret","players":1,"pw":true},)"
                                          R"({"cap":4,"host":"L","id":"$L","locked":true,"name":"locked","players":1,"pw":true}],"t":"rooms"})",
                                          {{"$O", o}, {"$S", s}, {"$L", l}}));
}

TEST(Rooms, NamesDefaultsAndCuts) {
    qt::Server server({"--max-per-address", "0"});  // more rooms from 127.0.0.1 than one address may host
    // These two rooms block the names that the third peer would get by default. "Anna" is taken by
    // "anna", as capitals do not count, and "Anna-2" by the second room, so the number goes up to
    // 3.
    qt::Client a = rt::peer(server, "A");
    rt::create(a, {{"name", "anna"}});
    qt::Client b = rt::peer(server, "B");
    rt::create(b, {{"name", "Anna-2"}});
    qt::Client anna = rt::peer(server, "Anna");
    anna.sendLine({{"t", "create"}, {"name", 17}});  // not a string: no name given
    EXPECT_NE(lineOf(anna).find(R"("name":"Anna-3")"), std::string::npos);

    // A stored name has at most 47 bytes. Here 46 letters and the two bytes of é make 48; a cut at
    // 47 would leave half a character, so the whole é goes and 46 bytes remain.
    std::string base(46, 'n');
    qt::Client c = rt::peer(server, "C");
    c.sendLine({{"t", "create"}, {"name", base + "\xC3\xA9" + "tail"}});
    EXPECT_NE(lineOf(c).find("\"name\":\"" + base + "\""), std::string::npos);  // é would be split

    // Tested as stored: a long name is cut, and a second one that differs only past
    // the cut, or is the cut text itself in other capitals, is taken.
    std::string sixty(60, 'x');
    qt::Client d = rt::peer(server, "D");
    d.sendLine({{"t", "create"}, {"name", sixty}});
    EXPECT_NE(lineOf(d).find("\"name\":\"" + sixty.substr(0, 47) + "\""), std::string::npos);
    qt::Client e = rt::peer(server, "E");
    // Both turn into the stored name once cut to 47 bytes: the first differs in its 60th
    // character, the second is 47 capitals with a tail that is dropped. A refused create leaves
    // the peer outside a room, so one connection can try both.
    for (const std::string& alike : {sixty.substr(0, 59) + "y", std::string(47, 'X') + "tail"}) {
        e.sendLine({{"t", "create"}, {"name", alike}});
        EXPECT_EQ(lineOf(e), R"({"msg":"a room with that name already exists","t":"error"})");
    }
    qt::Client f = rt::peer(server, "F");
    f.sendLine({{"t", "create"}, {"name", sixty.substr(0, 47)}});
    EXPECT_EQ(lineOf(f), R"({"msg":"a room with that name already exists","t":"error"})");
    // Only ASCII letters fold: é and É differ.
    qt::Client g = rt::peer(server, "G");
    rt::create(g, {{"name", "Lobby\xC3\xA9"}});
    // é ends in byte A9 and É in 89, the same distance of 0x20 as between small and capital ASCII
    // letters, yet these bytes must be compared as they are. "LOBBY" matches "Lobby", but the last
    // byte keeps the two names apart.
    EXPECT_FALSE(rt::create(f, {{"name", "LOBBY\xC3\x89"}}).empty());
    qt::Client h = rt::peer(server, "H");
    h.sendLine({{"t", "create"}, {"name", "LOBBY\xC3\xA9"}});
    EXPECT_EQ(lineOf(h), R"({"msg":"a room with that name already exists","t":"error"})");
}
