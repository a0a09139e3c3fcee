// Refusals of create, join, leave and lock, the password guard, relay admission and
// the room table's limit.
#include <gtest/gtest.h>

#include "tests/support/rooms.h"

using rt::expand;
using rt::json;
using rt::lineOf;

namespace {

// Which connection sends the request: a new one named "P" that is in no room, the host of the open
// room, or J1, a joiner of the full room.
enum Sender { FRESH, OPEN_HOST, FULL_JOINER };

struct ErrorCase {
    const char* what;
    Sender sender;
    const char* request;   // "$OPEN", "$SECRET", "$LOCKED", "$FULL" stand for room codes
    const char* expected;  // the whole reply
    const char* console;   // a line printed before the error's own, or nullptr
};

// Some rows break two rules at once to fix which refusal wins: the full room is locked as well,
// and the locked room has a password that the request leaves out. The count in "(1/6)" stays at 1
// because each of these rows comes from its own new connection.
const ErrorCase ERROR_CASES[] = {
    {"create in a room", OPEN_HOST, R"({"t":"create","name":"x"})", R"({"msg":"you are already in a room","t":"error"})", nullptr},
    {"join in a room", OPEN_HOST, R"({"t":"join","room":"$SECRET","pw":"sesame"})", R"({"msg":"you are already in a room","t":"error"})", nullptr},
    {"name taken in other case", FRESH, R"({"t":"create","name":"OPEN"})", R"({"msg":"a room with that name already exists","t":"error"})", nullptr},
    {"password of 65 bytes", FRESH, R"({"t":"create","name":"long","pw":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", R"({"msg":"that password is too long","t":"error"})", nullptr},
    {"relay with none allowed", FRESH, R"({"t":"create","name":"relay","tr":"relay"})", R"({"code":"relay_full","msg":"the server already carries as many rooms as it can -- choose another connection method","t":"error"})", "'P' wanted a relay room but 0/0 are in use -- refused\n"},
    {"unknown code", FRESH, R"({"t":"join","room":"0000"})", R"({"msg":"no such room","t":"error"})", nullptr},
    {"code of the wrong type", FRESH, R"({"t":"join","room":1234})", R"({"msg":"no such room","t":"error"})", nullptr},
    {"full before locked", FRESH, R"({"t":"join","room":"$FULL"})", R"({"msg":"that room is full","t":"error"})", nullptr},
    {"locked before password", FRESH, R"({"t":"join","room":"$LOCKED"})", R"({"msg":"that room is locked","t":"error"})", nullptr},
    {"password missing", FRESH, R"({"t":"join","room":"$SECRET"})", R"({"code":"password","msg":"that room needs a password","t":"error"})", "room $SECRET: 'P' gave a missing password (1/6)\n"},
    {"password not a string", FRESH, R"({"t":"join","room":"$SECRET","pw":7})", R"({"code":"password","msg":"that room needs a password","t":"error"})", "room $SECRET: 'P' gave a missing password (1/6)\n"},
    {"password wrong", FRESH, R"({"t":"join","room":"$SECRET","pw":"Sesame"})", R"({"code":"password","msg":"wrong password","t":"error"})", "room $SECRET: 'P' gave a wrong password (1/6)\n"},
    {"password a prefix", FRESH, R"({"t":"join","room":"$SECRET","pw":"sesam"})", R"({"code":"password","msg":"wrong password","t":"error"})", "room $SECRET: 'P' gave a wrong password (1/6)\n"},
    {"password of 65 bytes", FRESH, R"({"t":"join","room":"$SECRET","pw":"sesameaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", R"({"code":"password","msg":"wrong password","t":"error"})", "room $SECRET: 'P' gave a wrong password (1/6)\n"},
    {"leave outside a room", FRESH, R"({"t":"leave"})", R"({"msg":"you are not in a room","t":"error"})", nullptr},
    {"lock outside a room", FRESH, R"({"t":"lock","on":true})", R"({"msg":"you are not in a room","t":"error"})", nullptr},
    {"lock by a joiner", FULL_JOINER, R"({"t":"lock","on":false})", R"({"msg":"only the room's host can lock it","t":"error"})", nullptr},
};

}  // namespace

// Each refusal is answered with exactly its error and changes nothing: the room list
// is the same afterwards, and no half-made room is left behind.
TEST(RoomErrors, EveryRefusalAndNothingChanges) {
    // Every case is a connection from 127.0.0.1: more lines than one address may print.
    qt::Server server({"--relay-rooms", "0", "--max-per-address", "0"});
    qt::Client openHost = rt::peer(server, "O");
    std::string open = rt::create(openHost, {{"name", "open"}});
    qt::Client secretHost = rt::peer(server, "S");
    std::string secret = rt::create(secretHost, {{"name", "secret"}, {"pw", "sesame"}});
    qt::Client lockedHost = rt::peer(server, "L");
    std::string locked = rt::create(lockedHost, {{"name", "locked"}, {"pw", "sesame"}});
    lockedHost.sendLine({{"t", "lock"}, {"on", true}});
    lineOf(lockedHost);
    std::vector<qt::Client> full;
    // The loop below takes pointers to the clients in this vector and adds another client before
    // using them. Without space reserved for all four, push_back could move the elements and leave
    // those pointers dangling.
    full.reserve(4);
    full.push_back(rt::peer(server, "F"));
    std::string fullCode = rt::create(full[0], {{"name", "full"}});
    for (int i = 1; i < 4; ++i) {
        std::vector<qt::Client*> members;
        for (int m = 0; m < i; ++m) members.push_back(&full[size_t(m)]);
        full.push_back(rt::peer(server, rt::numbered("J", i)));
        rt::join(full.back(), fullCode, members);
    }
    // Locked after the last join, since a locked room takes no one in. The room is now both full
    // and locked, as the "full before locked" row needs, and all four members have the new state
    // to read.
    full[0].sendLine({{"t", "lock"}, {"on", true}});
    for (auto& member : full) lineOf(member);

    std::map<std::string, std::string> ids = {
        {"$OPEN", open}, {"$SECRET", secret}, {"$LOCKED", locked}, {"$FULL", fullCode}};
    std::string listBefore = rt::listRooms(openHost);

    for (const ErrorCase& c : ERROR_CASES) {
        SCOPED_TRACE(c.what);
        // Made anew for each row and closed at its end, so failed passwords are counted from 1
        // every time. It says hello just in the rows where it is the sender.
        qt::Client fresh(server.port);
        qt::Client* sender = &fresh;
        if (c.sender == FRESH) fresh.hello("P");
        if (c.sender == OPEN_HOST) sender = &openHost;
        if (c.sender == FULL_JOINER) sender = &full[1];
        // Errors are printed with "  !! " in front. The count before the request tells this row's
        // error from those of earlier rows.
        size_t errorsBefore = server.countConsole("  !! ");
        sender->send(expand(c.request, ids) + "\n");
        EXPECT_EQ(lineOf(*sender), c.expected);
        std::string msg = json::parse(c.expected).value("msg", "");
        EXPECT_TRUE(server.waitCount("  !! ", errorsBefore + 1));
        if (c.console) {
            const std::string& console = server.console();
            // rfind, because rows repeat the same console text: two of them print the "missing
            // password (1/6)" line. The last hit belongs to the current row and must stand before
            // the last error line.
            size_t line = console.rfind(expand(c.console, ids));
            ASSERT_NE(line, std::string::npos);
            EXPECT_LT(line, console.rfind("  !! " + msg + "\n"));
        }
        // After 20 ms without a second reply, the error count must still be up by exactly one. The
        // members of the full room are checked too: a refused join or lock must not reach them as
        // a new state.
        EXPECT_TRUE(sender->quietFor(20));
        for (auto& member : full) EXPECT_TRUE(member.quietFor(0));
        EXPECT_EQ(server.countConsole("  !! "), errorsBefore + 1);
    }
    EXPECT_EQ(rt::listRooms(openHost), listBefore);
}

TEST(RoomErrors, PasswordRulesAtCreateAndJoin) {
    qt::Server server;
    // 64 bytes is the longest password accepted; the table above holds the refusal of 65. It must
    // pass at create and match at join.
    std::string pw64(64, 'p');
    qt::Client host = rt::peer(server, "Host");
    std::string code = rt::create(host, {{"name", "exact"}, {"pw", pw64}});
    ASSERT_FALSE(code.empty());
    qt::Client joiner = rt::peer(server, "Joe");
    joiner.sendLine({{"t", "join"}, {"room", code}, {"pw", pw64}});
    EXPECT_NE(lineOf(joiner).find(R"("role":"client")"), std::string::npos);

    // A password sent to a room without one is ignored.
    qt::Client openHost = rt::peer(server, "Open");
    std::string open = rt::create(openHost, {{"name", "open"}});
    qt::Client other = rt::peer(server, "Other");
    other.sendLine({{"t", "join"}, {"room", open}, {"pw", "whatever"}});
    // Keys are written in alphabetical order, so "pw" stands right before "role" and one search
    // covers both.
    EXPECT_NE(lineOf(other).find(R"("pw":false,"role":"client")"), std::string::npos);
}

// Failures count over the connection's whole life, across rooms and successful joins;
// the sixth drops the connection after its two errors.
TEST(RoomErrors, SixthWrongPasswordClosesTheConnection) {
    qt::Server server;
    qt::Client secretHost = rt::peer(server, "S");
    std::string secret = rt::create(secretHost, {{"name", "secret"}, {"pw", "sesame"}});
    qt::Client openHost = rt::peer(server, "O");
    std::string open = rt::create(openHost, {{"name", "open"}});
    qt::Client guesser = rt::peer(server, "Guess");
    // Five failures get the plain refusal and leave the connection open; the next one, further
    // down, is the one that drops it.
    for (int attempt = 1; attempt <= 5; ++attempt) {
        guesser.sendLine({{"t", "join"}, {"room", secret}, {"pw", rt::numbered("guess", attempt)}});
        EXPECT_EQ(lineOf(guesser), R"({"code":"password","msg":"wrong password","t":"error"})");
    }
    EXPECT_TRUE(server.waitConsole("room " + secret + ": 'Guess' gave a wrong password (5/6)\n"));
    // A good join and a leave come between the fifth and the sixth failure, and neither sets the
    // count back.
    rt::join(guesser, open, {&openHost});
    guesser.sendLine({{"t", "leave"}});
    lineOf(guesser);
    lineOf(openHost);

    // Leaving out "pw" counts like a wrong password, so this is failure 6/6.
    guesser.sendLine({{"t", "join"}, {"room", secret}});
    std::vector<std::string> lines;
    EXPECT_TRUE(guesser.closedWithin(3000, &lines));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"({"code":"password","msg":"that room needs a password","t":"error"})",
                         R"({"msg":"too many wrong passwords -- dropping the connection","t":"error"})"}));
    EXPECT_TRUE(server.waitConsole("peer 'Guess' (127.0.0.1) disconnected\n"));
    const std::string& console = server.console();
    // Each search starts where the previous one hit, so finding the last text proves all four in
    // this order. If one is missing, the next search starts at npos and finds nothing, and that
    // carries through to the final check.
    size_t sixth = console.find("room " + secret + ": 'Guess' gave a missing password (6/6)\n");
    size_t first = console.find("  !! that room needs a password\n", sixth);
    size_t second = console.find("  !! too many wrong passwords -- dropping the connection\n", first);
    size_t gone = console.find("peer 'Guess' (127.0.0.1) disconnected\n", second);
    EXPECT_NE(sixth, std::string::npos);
    EXPECT_NE(gone, std::string::npos);
    // The host of the guessed room is told nothing about the failed attempts.
    EXPECT_TRUE(secretHost.quietFor(20));
}

// One allowance and its outcome. The number admitted is also the "used" count expected in the room
// list at the end.
struct RelayCase {
    const char* allowed;   // --relay-rooms
    int admitted;          // relay rooms made before the refusal
    const char* refusal;   // console line of the refusal
};

// GoogleTest finds this by argument-dependent lookup and names the parameter with it; otherwise a
// failure would show the raw bytes of the struct.
void PrintTo(const RelayCase& c, std::ostream* out) { *out << "--relay-rooms " << c.allowed; }

class RelayAdmission : public testing::TestWithParam<RelayCase> {};

TEST_P(RelayAdmission, AdmitsUpToTheAllowanceThenRefuses) {
    const RelayCase& c = GetParam();
    // Every host is 127.0.0.1: without the cap one address may host every relay room.
    qt::Server server({"--relay-rooms", c.allowed, "--max-per-address", "0"});
    std::vector<qt::Client> hosts;
    // The reference "late" below points into this vector and is still used after the "Direct" host
    // is added. Two hosts follow the admitted ones, so this reserve keeps push_back from moving
    // the elements under it.
    hosts.reserve(size_t(c.admitted) + 4);
    for (int i = 0; i < c.admitted; ++i) {
        hosts.push_back(rt::peer(server, rt::numbered("R", i)));
        hosts.back().sendLine({{"t", "create"}, {"name", "relay " + std::to_string(i)}, {"tr", "relay"}});
        json joined = json::parse(lineOf(hosts.back()), nullptr, false);
        EXPECT_EQ(joined.value("tr", ""), "relay");
        // The token may be absent, but if it is there it must have 16 characters.
        if (joined.contains("ptok")) {
            EXPECT_EQ(joined["ptok"].get<std::string>().size(), 16u);
        }
        EXPECT_NE(lineOf(hosts.back()).find(R"("tr":"relay")"), std::string::npos);
    }
    hosts.push_back(rt::peer(server, "Late"));
    qt::Client& late = hosts.back();
    late.sendLine({{"t", "create"}, {"name", "one more"}, {"tr", "relay"}});
    EXPECT_EQ(lineOf(late), R"({"code":"relay_full","msg":"the server already carries as many rooms as it can -- choose another connection method","t":"error"})");
    EXPECT_TRUE(server.waitConsole(c.refusal));
    // The refused host may still make a room of another kind; "Relay" is no method.
    late.sendLine({{"t", "create"}, {"name", "one more"}, {"tr", "Relay"}});
    std::string joined = lineOf(late);
    EXPECT_NE(joined.find(R"("t":"joined")"), std::string::npos);
    // The unknown method is dropped, not refused: the room is made and its reply has no "tr" at
    // all.
    EXPECT_EQ(joined.find(R"("tr")"), std::string::npos);
    lineOf(late);
    hosts.push_back(rt::peer(server, "Direct"));
    hosts.back().sendLine({{"t", "create"}, {"tr", "direct"}});
    EXPECT_NE(lineOf(hosts.back()).find(R"("tr":"direct")"), std::string::npos);
    lineOf(hosts.back());
    std::string list = rt::listRooms(late);
    // The refused room, the one without a method and the direct one add nothing to the number in
    // use, so it equals the number admitted: 0 of 0, or 10 of 10.
    EXPECT_NE(list.find(R"("relay":{"max":)" + std::string(c.allowed) + R"(,"used":)" + std::to_string(c.admitted) + "}"),
              std::string::npos) << list;
}

INSTANTIATE_TEST_SUITE_P(Allowances, RelayAdmission,
                         testing::Values(RelayCase{"0", 0, "'Late' wanted a relay room but 0/0 are in use -- refused\n"},
                                         RelayCase{"10", 10, "'Late' wanted a relay room but 10/10 are in use -- refused\n"}),
                         [](const testing::TestParamInfo<RelayCase>& info) {
                             // Test names in GoogleTest may not contain a minus sign, so a leading
                             // one is spelled out. The two cases here become allow0 and allow10.
                             std::string allowed = info.param.allowed;
                             return allowed[0] == '-' ? "minus" + allowed.substr(1) : "allow" + allowed;
                         });

// The relay refusal comes after the peer's addresses were read: they stay replaced.
TEST(RoomErrors, RefusedRelayRoomKeepsTheNewAddresses) {
    qt::Server server({"--relay-rooms", "0"});
    qt::Client host = rt::peer(server, "Host");
    host.sendLine({{"t", "create"}, {"tr", "relay"}, {"lan", {"10.0.0.5"}}, {"addr", "203.0.113.7"}});
    lineOf(host);
    // A room made afterwards from a message without "lan" has no LAN addresses.
    std::string code = rt::create(host, {{"addr", "203.0.113.7"}});
    qt::Client joiner = rt::peer(server, "Joe");
    joiner.sendLine({{"t", "join"}, {"room", code}});
    EXPECT_NE(lineOf(joiner).find(R"("addr":"203.0.113.7","cap")"), std::string::npos);
}

TEST(RoomErrors, SixtyFourRoomsAtMost) {
    qt::Server server({"--max-per-address", "0"});  // 65 hosts from 127.0.0.1
    std::vector<qt::Client> hosts;
    hosts.reserve(65);
    for (int i = 0; i < 64; ++i) {
        hosts.push_back(rt::peer(server, rt::numbered("H", i)));
        ASSERT_FALSE(rt::create(hosts.back()).empty());
    }
    hosts.push_back(rt::peer(server, "Last"));
    qt::Client& last = hosts.back();
    last.sendLine({{"t", "create"}});
    EXPECT_EQ(lineOf(last), R"({"msg":"too many rooms","t":"error"})");
    // The leaving host ends its room and frees one of the 64 places, so the peer refused just
    // above can now create one.
    hosts[17].sendLine({{"t", "leave"}});
    lineOf(hosts[17]);
    EXPECT_FALSE(rt::create(last).empty());
    std::string list = rt::listRooms(last);
    // The freed record is taken again, so the new room is listed in its place.
    EXPECT_NE(list.find(R"("host":"H16",)"), std::string::npos);
    // If new rooms were added at the end of the list, "Last" would come after H63 and the second
    // comparison would fail; it must stand between H16 and H18, where H17 was.
    EXPECT_LT(list.find(R"("host":"H16",)"), list.find(R"("host":"Last",)"));
    EXPECT_LT(list.find(R"("host":"Last",)"), list.find(R"("host":"H18",)"));
}
