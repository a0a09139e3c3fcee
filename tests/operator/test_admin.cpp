// The admin socket against the real server: each command's effect as the players
// see it, bans from other loopback source addresses, bans across a restart and a
// damaged ban file, and admin clients that misbehave while the lobby carries on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "operator/admin.h"
#include "operator/bans.h"
#include "tests/support/admin_client.h"
#include "tests/support/rooms.h"

namespace {

using qt::Admin;
using qt::json;
using rt::lineOf;

// The exact lines players receive. BANNED_KICK goes to connections already open when a ban is
// made, BANNED to those that arrive later. CLOSED has type "closed" and not "error", as its
// receivers stay connected.
const char* const KICKED = R"({"msg":"you were removed by the server's operator","t":"error"})";
const char* const BANNED_KICK = R"({"msg":"your address was banned by the server's operator","t":"error"})";
const char* const BANNED = R"({"msg":"your address is banned from this server","t":"error"})";
const char* const CLOSED = R"({"msg":"the room was closed by the server's operator","t":"closed"})";

// A server with an admin socket and a ban file in its own temporary folder.
struct AdminServer {
    std::string dir;
    std::string logs;
    std::string socketPath;
    // Held by pointer so that a test can stop the server and start another over the same folder,
    // socket path and ban file.
    std::unique_ptr<qt::Server> server;

    // `dir` is declared first because the other paths are built from it, and start() runs only
    // once all of them are set.
    AdminServer() : dir(qt::makeTempDir()), logs(dir + "/logs"), socketPath(dir + "/admin.sock") { start(); }
    ~AdminServer() {
        // The server must be gone before its folder is removed; left to the member's own
        // destruction, it would still be running while its files disappeared.
        server.reset();
        qt::removeTree(dir);
    }
    void start() {
        qt::ServerOptions options;
        options.logDir = logs;
        options.args = {"--admin-socket", socketPath, "--bans-file", banFile()};
        // The new server is built before the old pointer is released. A test that restarts must
        // therefore stop or reset the old one first, or the new one finds the admin socket in use.
        server = std::make_unique<qt::Server>(options);
    }
    // Read from the current server on each call, since start() replaces it; not usable between
    // server.reset() and start().
    uint16_t port() const { return server->port; }
    std::string banFile() const { return dir + "/qorn_bans.txt"; }
};

// Opens a connection for one request and lets it go on return, so repeated calls do not use up the
// few admin connections the server allows. EXPECT is used because gtest's ASSERT needs a function
// returning void.
json ask(AdminServer& s, const json& request) {
    Admin admin(s.socketPath);
    EXPECT_GE(admin.fd, 0);
    return admin.ask(request);
}

// A connection from `source` that the server accepted and welcomed.
bool welcomed(uint16_t port, const char* source) {
    qt::Client client(port, source);
    // Connecting alone proves nothing: a banned address is also accepted before it gets its
    // refusal, so only the welcome counts.
    return client.connected() && client.hello("probe").find("\"t\":\"welcome\"") != std::string::npos;
}

// The first line a new connection from `source` gets, and whether it was then closed.
std::string refusal(uint16_t port, const char* source) {
    qt::Client client(port, source);
    // Read without sending a hello, because a refusal comes unasked. If the connection then stays
    // open, the added suffix makes the comparison with BANNED fail and shows why.
    std::string first = lineOf(client);
    return client.closedWithin() ? first : first + " <left open>";
}

TEST(AdminSocket, MadeWithGroupModeAndRemovedAtStop) {
    AdminServer s;
    struct stat info {};
    // lstat does not follow a symbolic link, so the path itself has to be the socket.
    ASSERT_EQ(lstat(s.socketPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask takes in the setuid, setgid and sticky bits too, so none of them may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0660u);
    EXPECT_EQ(info.st_gid, getegid());
    EXPECT_TRUE(s.server->waitConsole("admin socket " + s.socketPath + " (mode 0660)\n"));
    EXPECT_TRUE(s.server->waitConsole("0 ban(s) in force, kept in " + s.banFile() + "\n"));
    // An orderly stop exits with 0 and removes the socket file, in contrast to the kill in the
    // next test.
    EXPECT_EQ(s.server->stop(), 0);
    EXPECT_NE(lstat(s.socketPath.c_str(), &info), 0);
}

TEST(AdminSocket, StaleSocketIsReplacedButALiveOneOrAFileIsNot) {
    AdminServer s;
    // A second server on the same path would take the operator's socket away.
    std::string dir = qt::makeTempDir();
    // The second server gets its own free port and log folder, which leaves the admin socket as
    // the thing the two contend for.
    qt::RunResult second = qt::runServer({"--port", std::to_string(qt::freePort()), "--logdir", dir + "/logs",
                                          "--admin-socket", s.socketPath});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.output.find("admin socket " + s.socketPath + " is in use -- is another server already running?\n"),
              std::string::npos)
        << second.output;

    std::string file = dir + "/not_a_socket";
    std::ofstream(file) << "keep me\n";
    qt::RunResult blocked = qt::runServer({"--port", std::to_string(qt::freePort()), "--logdir", dir + "/logs",
                                           "--admin-socket", file});
    EXPECT_EQ(blocked.status, 1);
    EXPECT_NE(blocked.output.find("something that is not a socket is in the way"), std::string::npos) << blocked.output;
    // The server gave up without deleting or writing to the file it found in the way.
    EXPECT_EQ(qt::readFile(file), "keep me\n");

    // A server killed without its orderly stop leaves its socket file behind.
    s.server->stop(9);
    struct stat info {};
    // Signal 9 cannot be caught, so the file is still there. This check makes sure the next start
    // really meets a stale socket.
    ASSERT_EQ(lstat(s.socketPath.c_str(), &info), 0);
    s.start();
    // An answer here shows that the path now leads to the new server.
    EXPECT_EQ(ask(s, {{"t", "bans"}}).dump(), R"({"bans":[],"t":"bans"})");
    qt::removeTree(dir);
}

TEST(AdminCommands, PlayersAndRoomsShowWhoIsWhere) {
    AdminServer s;
    qt::Client host = rt::peer(*s.server, "Ann");
    std::string code = rt::create(host, {{"name", "Ann's room"}});
    qt::Client joiner(s.port(), "127.0.0.2");
    joiner.hello("Bo");
    rt::join(joiner, code, {&host});
    qt::Client loner = rt::peer(*s.server, "Cy");
    qt::Client silent(s.port());  // no hello: not a player yet
    // Without this wait the list could be fetched before the silent connection was accepted, and a
    // count of 3 would prove nothing about leaving it out.
    ASSERT_TRUE(s.server->waitConsole("connection from 127.0.0.1 (slot 3)"));

    json players = ask(s, {{"t", "players"}});
    ASSERT_EQ(players.value("t", ""), "players") << players.dump();
    ASSERT_EQ(players["players"].size(), 3u) << players.dump();
    // Taken by reference so that the erase changes the array itself. `since` differs on each run,
    // so it is checked against a lower bound and removed before the exact comparison.
    for (json& player : players["players"]) {
        EXPECT_GT(player["since"].get<int64_t>(), 1700000000) << player.dump();
        player.erase("since");
    }
    std::map<std::string, std::string> ids = {{"$ID", code}};
    EXPECT_EQ(players["players"].dump(),
              rt::expand(R"([{"address":"127.0.0.1","away":false,"name":"Ann","room":"$ID","slot":0},)"
                         R"({"address":"127.0.0.2","away":false,"name":"Bo","room":"$ID","slot":1},)"
                         R"({"address":"127.0.0.1","away":false,"name":"Cy","room":"","slot":2}])",
                         ids));
    // The room's list carries the members' addresses, and Cy, who is in no room, does not appear
    // in it.
    EXPECT_EQ(ask(s, {{"t", "rooms"}}).dump(),
              rt::expand(R"({"relay":{"max":10,"used":0},"rooms":[{"cap":4,"host":"Ann","id":"$ID","locked":false,)"
                         R"("members":[{"address":"127.0.0.1","away":false,"name":"Ann","slot":0},)"
                         R"({"address":"127.0.0.2","away":false,"name":"Bo","slot":1}],)"
                         R"("name":"Ann's room","players":2,"pw":false,"transport":""}],"t":"rooms"})",
                         ids));
    // Looking changes nothing and tells the players nothing.
    EXPECT_TRUE(host.quietFor(100));
    // No further wait is needed, as the 100 ms spent on the host has passed for this client too.
    EXPECT_TRUE(joiner.quietFor(0));
    // Listing commands leave no "admin:" line; the commands that change something do.
    EXPECT_EQ(s.server->countConsole("admin:"), 0u);
}

TEST(AdminCommands, KickTellsThePeerThenDisconnectsIt) {
    AdminServer s;
    qt::Client host = rt::peer(*s.server, "Ann");
    std::string code = rt::create(host);
    qt::Client joiner = rt::peer(*s.server, "Bo");
    rt::join(joiner, code, {&host});

    EXPECT_EQ(ask(s, {{"t", "kick"}, {"name", "Bo"}, {"reason", "flooding"}}).dump(),
              R"({"address":"127.0.0.1","name":"Bo","slot":1,"t":"kick"})");
    // The player's line does not carry the reason "flooding"; that appears in the server's
    // console.
    EXPECT_EQ(lineOf(joiner), KICKED);
    EXPECT_TRUE(joiner.closedWithin());
    EXPECT_NE(lineOf(host).find(R"("event":"leave")"), std::string::npos);
    EXPECT_TRUE(s.server->waitConsole("admin: kicked 'Bo' (127.0.0.1) -- flooding\n"));
    EXPECT_TRUE(s.server->waitConsole("peer 'Bo' (127.0.0.1) disconnected"));
    std::string console = s.server->console();
    // The operator's line comes first, so the log reads as cause and then effect.
    EXPECT_LT(console.find("admin: kicked 'Bo'"), console.find("  !! you were removed by the server's operator"));

    // By slot, with no reason: the host goes, and its room with it.
    qt::Client other = rt::peer(*s.server, "Cy");
    rt::join(other, code, {&host});
    EXPECT_EQ(ask(s, {{"t", "kick"}, {"slot", 0}}).value("name", ""), "Ann");
    EXPECT_EQ(lineOf(host), KICKED);
    EXPECT_TRUE(host.closedWithin());
    // The host's removal closes the room, but its other member keeps its connection, which the
    // twin check below depends on.
    EXPECT_EQ(lineOf(other), R"({"msg":"the host left the room","t":"closed"})");
    EXPECT_TRUE(s.server->waitConsole("admin: kicked 'Ann' (127.0.0.1)\n"));

    // Slots out of range or negative get the same answer as an empty one. A slot given as the
    // string "2" is not converted and counts as missing.
    struct Refusal {
        json request;
        std::string msg;
    } refusals[] = {
        {{{"t", "kick"}, {"name", "Nobody"}}, "no player is called 'Nobody'"},
        {{{"t", "kick"}, {"slot", 7}}, "no connection in slot 7"},
        {{{"t", "kick"}, {"slot", 160}}, "no connection in slot 160"},
        {{{"t", "kick"}, {"slot", -1}}, "no connection in slot -1"},
        {{{"t", "kick"}}, "kick needs a \"slot\" or a \"name\""},
        {{{"t", "kick"}, {"slot", "2"}}, "kick needs a \"slot\" or a \"name\""},
    };
    for (const Refusal& r : refusals)
        EXPECT_EQ(ask(s, r.request), (json{{"t", "error"}, {"msg", r.msg}})) << r.request.dump();
    // Cy is still connected after the room closed, so this makes two of that name. The kick is
    // then refused for both, and the first one still answers a ping.
    qt::Client twin = rt::peer(*s.server, "Cy");
    EXPECT_EQ(ask(s, {{"t", "kick"}, {"name", "Cy"}}).value("msg", ""), "2 players are called 'Cy' -- kick one by its slot");
    EXPECT_TRUE(other.quietFor(50));
    other.sendLine({{"t", "ping"}});
    EXPECT_EQ(lineOf(other), R"({"t":"pong"})");
}

TEST(AdminCommands, CloseTellsEveryMemberAndTheRoomIsGone) {
    AdminServer s;
    qt::Client host = rt::peer(*s.server, "Ann");
    std::string code = rt::create(host, {{"name", "Griefers"}});
    qt::Client a = rt::peer(*s.server, "Bo");
    rt::join(a, code, {&host});
    qt::Client b = rt::peer(*s.server, "Cy");
    rt::join(b, code, {&host, &a});

    // The code is sent in lowercase while the reply gives it as the room has it: the lookup
    // ignores case.
    std::string lower = code;
    for (char& c : lower) c = char(tolower(c));
    EXPECT_EQ(ask(s, {{"t", "close"}, {"code", lower}, {"reason", "offensive name"}}),
              (json{{"t", "close"}, {"code", code}, {"name", "Griefers"}, {"players", 3}}));
    // The host gets the same line as the other members, and it is the next one each of them reads.
    for (qt::Client* member : {&host, &a, &b}) EXPECT_EQ(lineOf(*member), CLOSED);
    EXPECT_TRUE(s.server->waitConsole("admin: closed room " + code + " 'Griefers' (3 player(s)) -- offensive name\n"));
    // Everyone stays connected, outside any room, and may make a new one.
    EXPECT_EQ(rt::listRooms(a), R"({"relay":{"max":10,"used":0},"rooms":[],"t":"rooms"})");
    b.sendLine({{"t", "leave"}});
    EXPECT_EQ(lineOf(b), R"({"msg":"you are not in a room","t":"error"})");
    // The name is free again once the room is gone; an empty code would mean that the creation
    // failed.
    EXPECT_FALSE(rt::create(a, {{"name", "Griefers"}}).empty());

    EXPECT_EQ(ask(s, {{"t", "close"}, {"code", "QQQQ"}}).value("msg", ""), "no room has the code 'QQQQ'");
    EXPECT_EQ(ask(s, {{"t", "close"}}).value("msg", ""), "close needs a room \"code\"");
}

TEST(AdminBans, RangeRefusedAtAcceptAndItsConnectionsKicked) {
    AdminServer s;
    qt::Client inside = rt::peer(*s.server, "Inside");  // 127.0.0.1, outside the ban
    qt::Client banned(s.port(), "127.0.0.3");
    banned.hello("Griefer");
    qt::Client ungreeted(s.port(), "127.0.0.2");
    // The ban can only close connections the server has already accepted; without the wait the
    // count of 2 below would depend on timing.
    ASSERT_TRUE(s.server->waitConsole("connection from 127.0.0.2 (slot 2)"));

    json reply = ask(s, {{"t", "ban"}, {"address", "127.0.0.2/31"}, {"for", "1h"}, {"reason", "join flood"}});
    ASSERT_EQ(reply.value("t", ""), "ban") << reply.dump();
    // The connection that never sent a hello is counted and told as well, though it would not be
    // listed as a player.
    EXPECT_EQ(reply["kicked"], 2);
    EXPECT_EQ(reply["saved"], true);
    EXPECT_EQ(reply["ban"]["address"], "127.0.0.2/31");
    // "1h" becomes 3600 seconds between the two stamps, which come from the same reply, so the
    // clock's value does not matter.
    EXPECT_EQ(reply["ban"]["until"].get<int64_t>() - reply["ban"]["added"].get<int64_t>(), 3600);
    for (qt::Client* peer : {&banned, &ungreeted}) {
        EXPECT_EQ(lineOf(*peer), BANNED_KICK);
        EXPECT_TRUE(peer->closedWithin());
    }
    EXPECT_TRUE(s.server->waitConsole("admin: banned 127.0.0.2/31 for 1h (2 connection(s) closed) -- join flood\n"));

    EXPECT_EQ(refusal(s.port(), "127.0.0.2"), BANNED);
    EXPECT_EQ(refusal(s.port(), "127.0.0.3"), BANNED);
    EXPECT_TRUE(welcomed(s.port(), "127.0.0.4"));
    inside.sendLine({{"t", "ping"}});
    EXPECT_EQ(lineOf(inside), R"({"t":"pong"})");
    // A refusal is not a connection: no console line and no slot.
    EXPECT_EQ(s.server->countConsole("connection from 127.0.0.3"), 1u);

    json bans = ask(s, {{"t", "bans"}});
    ASSERT_EQ(bans["bans"].size(), 1u) << bans.dump();
    // One for each of the two refusals above. The two connections closed when the ban was made are
    // not part of this number.
    EXPECT_EQ(bans["bans"][0]["refused"], 2);
    EXPECT_EQ(bans["bans"][0]["reason"], "join flood");

    // A ban is lifted by the range it was made with. A single address inside it is turned down,
    // and the message names the range to use.
    EXPECT_EQ(ask(s, {{"t", "unban"}, {"address", "127.0.0.2"}}).value("msg", ""),
              "no ban on 127.0.0.2 (it falls under 127.0.0.2/31)");
    EXPECT_EQ(ask(s, {{"t", "unban"}, {"address", "127.0.0.2/31"}}).value("t", ""), "unban");
    EXPECT_TRUE(s.server->waitConsole("admin: lifted the ban on 127.0.0.2/31\n"));
    EXPECT_TRUE(welcomed(s.port(), "127.0.0.2"));
    EXPECT_EQ(ask(s, {{"t", "bans"}}).dump(), R"({"bans":[],"t":"bans"})");

    // A missing address and a numeric "for" are both reported as an empty string, so a value of
    // the wrong type is refused and not read as seconds or as forever.
    struct Refusal {
        json request;
        std::string msg;
    } refusals[] = {
        {{{"t", "ban"}, {"address", "127.0.0.300"}}, "not an IPv4 address or range: '127.0.0.300'"},
        {{{"t", "ban"}, {"address", "127.0.0.2/33"}}, "not an IPv4 address or range: '127.0.0.2/33'"},
        {{{"t", "ban"}}, "not an IPv4 address or range: ''"},
        {{{"t", "ban"}, {"address", "127.0.0.2"}, {"for", "1y"}},
         "not a duration: '1y' -- such as 90s, 30m, 1h, 7d, 2w or forever"},
        {{{"t", "ban"}, {"address", "127.0.0.2"}, {"for", 60}},
         "not a duration: '' -- such as 90s, 30m, 1h, 7d, 2w or forever"},
        {{{"t", "unban"}, {"address", "127.0.0.9"}}, "no ban on 127.0.0.9"},
    };
    for (const Refusal& r : refusals)
        EXPECT_EQ(ask(s, r.request), (json{{"t", "error"}, {"msg", r.msg}})) << r.request.dump();
    EXPECT_TRUE(welcomed(s.port(), "127.0.0.2"));
}

TEST(AdminBans, TimedBanEnds) {
    AdminServer s;
    ASSERT_EQ(ask(s, {{"t", "ban"}, {"address", "127.0.0.5"}, {"for", "2s"}}).value("t", ""), "ban");
    // Has to happen within the two seconds, as it shows that the ban was in force before it ended.
    EXPECT_EQ(refusal(s.port(), "127.0.0.5"), BANNED);
    // Bounded: the ban ends within two seconds of wall-clock time.
    bool back = false;
    // Up to 40 tries with 150 ms between them give about six seconds of sleep at most, well past
    // the ban's end, without a fixed wait when it ends on time.
    for (int attempt = 0; attempt < 40 && !back; ++attempt) {
        back = welcomed(s.port(), "127.0.0.5");
        if (!back) usleep(150000);
    }
    EXPECT_TRUE(back);
    EXPECT_TRUE(s.server->waitConsole("ban on 127.0.0.5 ended\n"));
    EXPECT_EQ(ask(s, {{"t", "bans"}}).dump(), R"({"bans":[],"t":"bans"})");
    // The ended ban is taken out of the file too, not just out of the list in memory.
    EXPECT_EQ(qt::readFile(s.banFile()).find("127.0.0.5"), std::string::npos);
}

TEST(AdminBans, KeptInTheFileAcrossARestart) {
    AdminServer s;
    // The line break in the reason is stored as a space. The file holds one ban per line, so a raw
    // break would turn the rest of the reason into a line of its own.
    ASSERT_EQ(ask(s, {{"t", "ban"}, {"address", "127.0.0.6"}, {"reason", "spam\nin names"}}).value("t", ""), "ban");
    ASSERT_EQ(ask(s, {{"t", "ban"}, {"address", "127.0.1.0/24"}, {"for", "7d"}}).value("t", ""), "ban");
    std::string file = qt::readFile(s.banFile());
    // The leading newline pins the address to the start of a line, and the "20" begins a date. For
    // the timed ban below, a date stands where this one has "forever".
    EXPECT_NE(file.find("\n127.0.0.6 forever 20"), std::string::npos) << file;
    EXPECT_NE(file.find("Z spam in names\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\n127.0.1.0/24 20"), std::string::npos) << file;
    EXPECT_EQ(s.server->stop(), 0);

    s.start();
    EXPECT_TRUE(s.server->waitConsole("2 ban(s) in force, kept in " + s.banFile()));
    EXPECT_EQ(refusal(s.port(), "127.0.0.6"), BANNED);
    EXPECT_EQ(refusal(s.port(), "127.0.1.200"), BANNED);
    EXPECT_TRUE(welcomed(s.port(), "127.0.0.7"));
    json bans = ask(s, {{"t", "bans"}});
    ASSERT_EQ(bans["bans"].size(), 2u) << bans.dump();
    EXPECT_EQ(bans["bans"][0]["reason"], "spam in names");
    // A ban without an end has a null `until`, so a reader of this reply must not take it for a
    // number.
    EXPECT_TRUE(bans["bans"][0]["until"].is_null());
    EXPECT_EQ(bans["bans"][0]["refused"], 1);  // counted again from the start
}

TEST(AdminBans, DamagedFileIsReportedAndTheServerRuns) {
    // `console` is the end of the report expected after the file's name; the flag tells whether
    // the file still holds a usable ban on 127.0.0.8.
    struct Case {
        std::string text;
        std::string console;
        bool bans127_0_0_8;
    } cases[] = {
        {"# hand-edited\n127.0.0.8 forever 2026-12-19T08:00:00Z kept\nnot a ban at all\n127.0.0.9 whenever x\n",
         "is damaged: 2 line(s) ignored, the first is line 3\n", true},
        {std::string("\x00\x01\xfe\xff\n\x7f", 6), "is damaged: 2 line(s) ignored, the first is line 1\n", false},
    };
    for (const Case& c : cases) {
        AdminServer s;
        // The file is read at start, so the running server is stopped first and the damaged text
        // is in place, its stream closed, before the next one begins.
        s.server.reset();
        std::ofstream(s.banFile(), std::ios::binary) << c.text;
        s.start();
        EXPECT_TRUE(s.server->waitConsole("!! ban file " + s.banFile() + " " + c.console)) << s.server->console();
        // One report covers the whole file, however many lines were ignored.
        EXPECT_EQ(s.server->countConsole("!! ban file"), 1u);
        if (c.bans127_0_0_8) {
            EXPECT_EQ(refusal(s.port(), "127.0.0.8"), BANNED);
        } else {
            EXPECT_TRUE(welcomed(s.port(), "127.0.0.8"));
        }
        EXPECT_TRUE(welcomed(s.port(), "127.0.0.1"));
        EXPECT_EQ(ask(s, {{"t", "bans"}}).value("t", ""), "bans");
    }
}

TEST(AdminSocket, WrongRequestsGetErrorsAndTheLobbyCarriesOn) {
    AdminServer s;
    qt::Client player = rt::peer(*s.server, "Ann");
    // One connection serves the whole list, which shows that a wrong request gets an error and is
    // not a reason to close.
    Admin admin(s.socketPath);
    ASSERT_GE(admin.fd, 0);
    // Text after a complete object spoils the line, and an array is not accepted either. A `t`
    // that is not a string counts as an unknown command, and so does "ping", which works only on
    // the players' port.
    const std::pair<std::string, std::string> cases[] = {
        {"hello", R"({"msg":"that line is not a JSON object","t":"error"})"},
        {"[1,2]", R"({"msg":"that line is not a JSON object","t":"error"})"},
        {R"({"t":"players"} x)", R"({"msg":"that line is not a JSON object","t":"error"})"},
        {R"({"t":"shutdown"})", R"({"msg":"unknown admin command -- players, rooms, kick, close, ban, unban, bans, drain, info or upgrade","t":"error"})"},
        {R"({"t":7})", R"({"msg":"unknown admin command -- players, rooms, kick, close, ban, unban, bans, drain, info or upgrade","t":"error"})"},
        {R"({"t":"ping"})", R"({"msg":"unknown admin command -- players, rooms, kick, close, ban, unban, bans, drain, info or upgrade","t":"error"})"},
    };
    for (const auto& [request, reply] : cases) {
        // The carriage return before the newline is tolerated.
        ASSERT_TRUE(admin.send(request + "\r\n"));
        EXPECT_EQ(admin.line(), reply) << request;
    }
    // A blank line gets nothing; the next request is answered as usual.
    ASSERT_TRUE(admin.send("   \n{\"t\":\"bans\"}\n"));
    EXPECT_EQ(admin.line(), R"({"bans":[],"t":"bans"})");
    // One request split over several writes is answered once.
    ASSERT_TRUE(admin.send("{\"t\":"));
    // Sent while the admin request is only half there: an unfinished line must not hold up the
    // players.
    player.sendLine({{"t", "ping"}});
    EXPECT_EQ(lineOf(player), R"({"t":"pong"})");
    ASSERT_TRUE(admin.send("\"bans\"}\n"));
    EXPECT_EQ(admin.line(), R"({"bans":[],"t":"bans"})");

    // There is no newline in these 5000 bytes. The server gives up once the line passes 4096,
    // without waiting for its end.
    ASSERT_TRUE(admin.send(std::string(5000, 'x')));
    EXPECT_EQ(admin.line(), R"({"msg":"a line longer than 4096 bytes -- closing","t":"error"})");
    EXPECT_EQ(admin.line(), "<closed>");

    player.sendLine({{"t", "ping"}});
    EXPECT_EQ(lineOf(player), R"({"t":"pong"})");
    EXPECT_EQ(s.server->countConsole("admin:"), 0u);
    EXPECT_EQ(s.server->countConsole("  !! "), 0u);  // nothing of it reaches the players' error lines
}

// The limit is the line's, however the bytes arrive: many requests in one write, a
// request split anywhere, a line of exactly the limit among others.
TEST(AdminSocket, RequestsAreFramedByTheLineHoweverTheyArrive) {
    const std::string bans = "{\"t\":\"bans\"}\n";
    // {"t":"bans"} is 12 bytes and spaces after a JSON value are allowed, so the padded line is
    // still a valid request. The limit does not count the newline.
    const std::string longest = std::string("{\"t\":\"bans\"}") + std::string(ADMIN_LINE - 12, ' ');  // 4096 bytes
    auto repeated = [](const std::string& text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += text;
        return out;
    };
    std::string manyBans;
    for (int i = 0; i < 200; ++i)
        manyBans += "{\"t\":\"ban\",\"address\":\"127.1." + std::to_string(i / 100) + "." + std::to_string(i % 100) + "\"}\n";
    // One byte over the limit, and still valid JSON, so length is the only ground for refusing it.
    const std::string tooLong = longest + " ";
    const std::string LONG_REPLY = R"({"msg":"a line longer than 4096 bytes -- closing","t":"error"})";
    struct Case {
        const char* what;
        std::vector<std::string> writes;  // each one send, a little apart
        int replies;                      // how many replies come
        std::string each;                 // what every reply holds
        std::string last;                 // what follows them: a further line, or "<nothing>"
    } cases[] = {
        {"400 requests in one write", {repeated(bans, 400)}, 400, R"("t":"bans")", "<nothing>"},
        {"200 bans in one write", {manyBans}, 200, R"("t":"ban")", "<nothing>"},
        {"one request split in three", {"{\"t\"", ":\"ba", "ns\"}\n"}, 1, R"("t":"bans")", "<nothing>"},
        {"a line of 4096 bytes among others, split inside it",
         {bans + bans + longest.substr(0, 3000), longest.substr(3000) + "\n" + bans}, 4, R"("t":"bans")", "<nothing>"},
        {"a line of 4096 bytes split across every read", {longest.substr(0, 1), longest.substr(1, 4094), longest.substr(4095) + "\n"},
         1, R"("t":"bans")", "<nothing>"},
        {"4097 bytes after a request, in two writes", {bans + tooLong.substr(0, 2000), tooLong.substr(2000) + "\n"}, 1,
         R"("t":"bans")", LONG_REPLY},
    };
    // In the fourth row the replies are two short requests, the long one and one more, 4 in all.
    // In the fifth the pieces are 1, 4094 and 1 bytes plus the newline. In the last, the request
    // ahead of the long line is still answered before the error.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh server for each row, so the 200 bans of one do not show up in another's replies.
        AdminServer s;
        Admin admin(s.socketPath);
        ASSERT_GE(admin.fd, 0);
        for (const std::string& bytes : c.writes) {
            ASSERT_TRUE(admin.send(bytes));
            // The pause gives the server time to read each piece separately; sent back to back,
            // they could arrive as one.
            usleep(20000);
        }
        for (int i = 0; i < c.replies; ++i) {
            std::string reply = admin.line();
            ASSERT_NE(reply.find(c.each), std::string::npos) << "reply " << i << ": " << reply;
        }
        // Waits 300 ms for a line too many, which catches a request that was answered twice.
        EXPECT_EQ(admin.line(300), c.last);
    }
    // All 200 bans of the one write were applied and kept.
    AdminServer s;
    Admin admin(s.socketPath);
    ASSERT_TRUE(admin.send(manyBans));
    for (int i = 0; i < 200; ++i) ASSERT_NE(admin.line().find(R"("t":"ban")"), std::string::npos) << i;
    EXPECT_EQ(admin.ask({{"t", "bans"}})["bans"].size(), 200u);
    BanList kept;
    // The file is read with the server's own parser at the current time, so this also shows that
    // each written line loads again.
    EXPECT_EQ(parseBanFile(qt::readFile(s.banFile()), int64_t(time(nullptr)), kept).loaded, 200);
}

TEST(AdminSocket, AFewConnectionsAtOnceAndNoPlayerSlotTaken) {
    AdminServer s;
    // Kept in a vector so that all four stay open at once; destroying an element closes its
    // connection.
    std::vector<std::unique_ptr<Admin>> open;
    for (int i = 0; i < 4; ++i) {
        open.push_back(std::make_unique<Admin>(s.socketPath));
        EXPECT_EQ(open.back()->ask({{"t", "bans"}}).value("t", ""), "bans");
    }
    Admin fifth(s.socketPath);
    // The refusal comes without a request being sent, and the connection is then closed.
    EXPECT_EQ(fifth.line(), R"({"msg":"too many admin connections (4) -- try again when one has closed","t":"error"})");
    EXPECT_EQ(fifth.line(), "<closed>");
    // Admin connections hold no player slot: the first player still gets slot 0.
    qt::Client player = rt::peer(*s.server, "Ann");
    EXPECT_TRUE(s.server->waitConsole("connection from 127.0.0.1 (slot 0)"));
    // Frees one of the four places. The loop below tries for about a second, since the server has
    // to notice the close first.
    open.pop_back();
    bool served = false;
    for (int attempt = 0; attempt < 40 && !served; ++attempt) {  // the close reaches the server a turn later
        Admin again(s.socketPath);
        served = again.ask({{"t", "players"}}).value("t", "") == "players";
        if (!served) usleep(25000);
    }
    EXPECT_TRUE(served);
}

TEST(AdminSocket, AClientThatStopsReadingIsDroppedAndTheLobbyCarriesOn) {
    AdminServer s;
    std::vector<qt::Client> players;
    // Ten players make each reply long, so fewer requests are needed to fill the queue.
    for (int i = 0; i < 10; ++i) players.push_back(rt::peer(*s.server, rt::numbered("player", i)));
    Admin greedy(s.socketPath);
    ASSERT_GE(greedy.fd, 0);
    // With a blocking socket, send would hang for good if the server stopped reading from this
    // client.
    fcntl(greedy.fd, F_SETFL, fcntl(greedy.fd, F_GETFL) | O_NONBLOCK);
    // Each reply is about 1 KB; asking thousands of times and reading none fills the
    // socket and then the server's bounded queue for it.
    std::string requests;
    // 16 bytes each, 64000 in all, while the replies they ask for come to about 4 MB.
    for (int i = 0; i < 4000; ++i) requests += "{\"t\":\"players\"}\n";
    size_t sent = 0;
    uint64_t deadline = qt::nowMs() + 8000;
    while (sent < requests.size() && qt::nowMs() < deadline) {
        // send may take only part of the data, so `sent` tracks the position. MSG_NOSIGNAL turns a
        // connection closed by the server into an error return, where SIGPIPE would end the test
        // program.
        ssize_t n = ::send(greedy.fd, requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
        } else if (n < 0 && errno == EAGAIN) {
            // A full socket is not a failure by itself: the loop looks for the drop in the
            // console, and otherwise waits 2 ms and tries again until the deadline.
            if (s.server->countConsole("admin: dropped") > 0) break;
            usleep(2000);
        } else {
            break;  // the server closed it
        }
    }
    // The loop can end by a drop, a closed socket, the deadline or with everything sent; this line
    // decides whether the server really dropped the client.
    EXPECT_TRUE(s.server->waitConsole("admin: dropped a connection that does not read its replies\n"));
    for (qt::Client& player : players) {
        player.sendLine({{"t", "ping"}});
        EXPECT_EQ(lineOf(player), R"({"t":"pong"})");
    }
    // A new admin connection is answered, so dropping the greedy one did not take the admin socket
    // down with it.
    EXPECT_EQ(ask(s, {{"t", "bans"}}).dump(), R"({"bans":[],"t":"bans"})");
}

}  // namespace
