// qorn_client admin: its command line, the requests it builds and the tables it
// prints, then the binary against the real server's admin socket.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "operator/admin.h"
#include "operator/bans.h"
#include "tests/client/test_client_support.h"
#include "tests/support/rooms.h"
#include "tools/client_core.h"

namespace {

using qt::json;

// Passed to the formatters in place of the clock, so that ages and remaining times come out the
// same on each run.
constexpr int64_t NOW = 1797667200;  // 2026-12-19T08:00:00Z

// ---- command line and requests ----------------------------------------------------

TEST(ClientAdminArgs, WordsOptionsAndRefusals) {
    // The words are what remains after admin once the options are taken out, wherever those stood.
    // A "--" ends the options, so "--spam" after it is an ordinary word of the reason. Refused
    // rows keep what was read up to then: "status --socket /tmp/a.sock" has stored its path
    // although status may not have one.
    struct Case {
        std::vector<const char*> args;
        int status;  // -1: runs
        std::string socket;
        std::vector<std::string> words;
    } cases[] = {
        {{"admin", "players"}, -1, qc::DEFAULT_ADMIN_SOCKET, {"players"}},
        {{"admin", "--socket", "/tmp/a.sock", "--json", "bans"}, -1, "/tmp/a.sock", {"bans"}},
        {{"--json", "admin", "kick", "Ann", "too", "loud", "--socket", "s"}, -1, "s", {"kick", "Ann", "too", "loud"}},
        {{"admin", "ban", "203.0.113.0/24", "1h", "--", "--spam", "bot"}, -1, qc::DEFAULT_ADMIN_SOCKET,
         {"ban", "203.0.113.0/24", "1h", "--spam", "bot"}},
        {{"admin"}, 2, qc::DEFAULT_ADMIN_SOCKET, {}},
        {{"admin", "players", "--server", "127.0.0.1"}, 2, qc::DEFAULT_ADMIN_SOCKET, {"players"}},
        {{"status", "--socket", "/tmp/a.sock"}, 2, "/tmp/a.sock", {}},
        {{"admin", "players", "--socket"}, 2, qc::DEFAULT_ADMIN_SOCKET, {"players"}},
        {{"admin", "players", "--socket", ""}, 2, qc::DEFAULT_ADMIN_SOCKET, {"players"}},
        {{"admin", "ping", "-c", "3"}, 2, qc::DEFAULT_ADMIN_SOCKET, {"ping"}},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = {"qorn_client"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string shown;
        for (const char* a : c.args) shown += std::string(a) + " ";
        SCOPED_TRACE(shown);
        qc::ClientOptions options;
        std::string message;
        // Status 2 covers both an option that belongs to another command, such as -c or --server,
        // and a socket option whose path is absent or empty.
        EXPECT_EQ(qc::parseClientArgs(int(argv.size()), argv.data(), options, message), c.status) << message;
        EXPECT_EQ(options.adminSocket, c.socket);
        EXPECT_EQ(options.adminArgs, c.words);
        if (c.status == -1) {
            EXPECT_EQ(options.command, qc::COMMAND_ADMIN);
            // No row sets a timeout, so each one that runs must end up with the default and not
            // with the -1 that refused command lines leave behind.
            EXPECT_EQ(options.timeoutMs, qc::DEFAULT_TIMEOUT_MS);
        }
    }
}

TEST(ClientAdminArgs, RequestsForEachCommand) {
    // The first word picks the request and the rest fill its members; trailing words are joined by
    // single spaces into the reason, which is left out when there are none. For kick, "3" is sent
    // as a slot number but "12345" as a name, so a player whose name is a large number can still
    // be reached.
    struct Case {
        std::vector<std::string> words;
        std::string request;  // empty: refused with this error below
        std::string error;
    } cases[] = {
        {{"players"}, R"({"t":"players"})", ""},
        {{"rooms"}, R"({"t":"rooms"})", ""},
        {{"bans"}, R"({"t":"bans"})", ""},
        {{"kick", "3"}, R"({"slot":3,"t":"kick"})", ""},
        {{"kick", "Ann", "too", "loud"}, R"({"name":"Ann","reason":"too loud","t":"kick"})", ""},
        {{"kick", "12345"}, R"({"name":"12345","t":"kick"})", ""},  // no slot has that number
        {{"close", "QK4Z", "offensive", "name"}, R"({"code":"QK4Z","reason":"offensive name","t":"close"})", ""},
        {{"ban", "203.0.113.0/24", "1h", "flooding"},
         R"({"address":"203.0.113.0/24","for":"1h","reason":"flooding","t":"ban"})", ""},
        {{"ban", "198.51.100.7", "forever"}, R"({"address":"198.51.100.7","for":"forever","t":"ban"})", ""},
        {{"unban", "198.51.100.7"}, R"({"address":"198.51.100.7","t":"unban"})", ""},
        {{"upgrade"}, R"({"t":"upgrade"})", ""},
        {{"upgrade", "/usr/sbin/qorn_server"}, R"({"path":"/usr/sbin/qorn_server","t":"upgrade"})", ""},
        {{"upgrade", "a", "b"}, "", "usage: admin upgrade [PATH]"},
        {{"players", "now"}, "", "usage: admin players"},
        {{"kick"}, "", "usage: admin kick SLOT|NAME [REASON]"},
        {{"ban", "198.51.100.7"}, "", "usage: admin ban ADDRESS[/BITS] DURATION [REASON]"},
        {{"unban", "198.51.100.7", "please"}, "", "usage: admin unban ADDRESS[/BITS]"},
        {{"shutdown"}, "", "unknown admin command 'shutdown': players, rooms, kick, close, ban, unban, bans, info, drain or upgrade"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        json request;
        std::string error;
        bool built = qc::buildAdminRequest(c.words, request, error);
        // An empty request text marks the rows that must be refused, so one field decides both the
        // expected result and which of the two texts is compared.
        EXPECT_EQ(built, !c.request.empty());
        if (built) {
            // dump() writes the members in alphabetical order, so the expected strings must be in
            // that order too, whatever order the builder fills them in.
            EXPECT_EQ(request.dump(), c.request);
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
}

// ---- what it prints ------------------------------------------------------------------

TEST(ClientAdminOutput, TablesAndSentences) {
    // Spans name the largest unit that fits and, from hours up, the next one padded to two digits:
    // 3 h 5 min is 3h05m. Smaller rests are dropped, so 125 s is 2m and the 59 s after 2d04h
    // vanish.
    EXPECT_EQ(qc::spanText(5), "5s");
    EXPECT_EQ(qc::spanText(125), "2m");
    EXPECT_EQ(qc::spanText(3 * 3600 + 5 * 60), "3h05m");
    EXPECT_EQ(qc::spanText(2 * 86400 + 4 * 3600 + 59), "2d04h");
    EXPECT_EQ(qc::utcTimeText(NOW), "2026-12-19T08:00:00Z");

    json players = json::parse(R"([
        {"address":"198.51.100.9","away":false,"name":"Anna","room":"K7QM","since":1797667080,"slot":0},
        {"address":"203.0.113.7","away":true,"name":"Bj\u00f6rn\u0007","room":"K7QM","since":1797663600,"slot":1},
        {"address":"203.0.113.8","away":false,"name":"Cy","room":"","since":1797667199,"slot":12}])");
    // CONNECTED is NOW minus since: 1797667200 - 1797667080 = 120 s gives 2m, and 3600 s gives
    // 1h00m. A player in no room gets "-", an absent one "(away)" after the code, and the bell in
    // the second name becomes '?'.
    EXPECT_EQ(qc::formatPlayers(players, NOW),
              "SLOT  NAME    ADDRESS       ROOM         CONNECTED\n"
              "0     Anna    198.51.100.9  K7QM         2m\n"
              "1     Bj\xC3\xB6rn?  203.0.113.7   K7QM (away)  1h00m\n"
              "12    Cy      203.0.113.8   -            1s\n");
    EXPECT_EQ(qc::formatPlayers(json::array(), NOW), "no players\n");

    json rooms = json::parse(R"([{"cap":4,"host":"Anna","id":"K7QM","locked":false,"name":"Friday","players":2,
        "pw":true,"transport":"relay","members":[
        {"address":"198.51.100.9","away":false,"name":"Anna","slot":0},
        {"address":"203.0.113.7","away":true,"name":"Ben","slot":1}]}])");
    // There is a row for each member, not for each room, so the code, name and transport repeat.
    // Role and absence share the last column.
    EXPECT_EQ(qc::formatAdminRooms(rooms),
              "CODE  NAME    TRANSPORT  SLOT  PLAYER  ADDRESS       ROLE\n"
              "K7QM  Friday  relay      0     Anna    198.51.100.9  host\n"
              "K7QM  Friday  relay      1     Ben     203.0.113.7   member, away\n");

    json bans = json::parse(R"([
        {"added":1797667000,"address":"203.0.113.0/24","reason":"flooding","refused":4,"until":1797670800},
        {"added":1797667000,"address":"198.51.100.7","reason":"","refused":0,"until":null}])");
    // The first ban ends at 1797670800, 3600 s after NOW, hence "in 1h00m"; a null end means
    // forever. The empty reason of the second row leaves no trailing spaces, which the exact
    // comparison would catch.
    EXPECT_EQ(qc::formatBans(bans, NOW),
              "ADDRESS         ENDS                             REFUSED  REASON\n"
              "203.0.113.0/24  2026-12-19T09:00:00Z (in 1h00m)  4        flooding\n"
              "198.51.100.7    forever                          0\n");
    EXPECT_EQ(qc::formatBans(json::array(), NOW), "no bans\n");
    // A ban read a moment after it was made keeps its length: 30m, not 29m.
    json fresh = json::array({{{"address", "203.0.113.9"}, {"refused", 0}, {"until", int64_t(NOW) + 1799}}});
    EXPECT_NE(qc::formatBans(fresh, NOW).find("(in 30m)"), std::string::npos) << qc::formatBans(fresh, NOW);

    // One table drives both the exit status and the printed sentence, so the two cannot drift
    // apart for a reply. The rows also cover the plural: "1 player" and "1 connection", but "0
    // connections" and "2 connections".
    struct Case {
        const char* reply;
        const char* printed;
        int status;  // a change in force that the file did not take has a status of its own
    } replies[] = {
        {R"({"address":"203.0.113.7","name":"Ben","slot":1,"t":"kick"})", "kicked 'Ben' (203.0.113.7) from slot 1\n", 0},
        {R"({"code":"K7QM","name":"Friday","players":1,"t":"close"})", "closed room K7QM 'Friday' (1 player told)\n", 0},
        {R"({"ban":{"address":"203.0.113.0/24","until":1797670800},"kicked":2,"saved":true,"t":"ban"})",
         "banned 203.0.113.0/24 until 2026-12-19T09:00:00Z (in 1h00m); 2 connections closed\n", 0},
        {R"({"ban":{"address":"198.51.100.7","until":null},"kicked":1,"saved":false,"t":"ban"})",
         "banned 198.51.100.7 until lifted; 1 connection closed\n"
         "warning: the server could not save its ban file (see its console)\n",
         qc::EXIT_NOT_KEPT},
        {R"({"ban":{"address":"198.51.100.7"},"saved":true,"t":"unban"})", "lifted the ban on 198.51.100.7\n", 0},
        {R"({"ban":{"address":"198.51.100.7"},"saved":false,"t":"unban"})",
         "lifted the ban on 198.51.100.7\nwarning: the server could not save its ban file (see its console)\n",
         qc::EXIT_NOT_KEPT},
        {R"({"ban":{"address":"198.51.100.7","until":null},"kicked":0,"note":"not kept: no --bans-file","t":"ban"})",
         "banned 198.51.100.7 until lifted; 0 connections closed (not kept: no --bans-file)\n", 0},
        {R"({"from":"1.0.0","ms":41,"pid":4242,"t":"upgraded","version":"1.1.0"})",
         "upgraded from 1.0.0 to 1.1.0: pid 4242 took over in 41 ms\n", 0},
    };
    // Only "saved":false earns EXIT_NOT_KEPT. The ban that carries a note and no saved member,
    // from a server run without a ban file, ends with 0: nothing failed there, and the note is
    // printed instead.
    for (const Case& c : replies) EXPECT_EQ(qc::adminReplyStatus(json::parse(c.reply)), c.status) << c.reply;
    for (const Case& c : replies) EXPECT_EQ(qc::formatAdminReply(json::parse(c.reply), NOW), c.printed) << c.reply;
}

// ---- against the real server --------------------------------------------------------

struct AdminServer {
    // Must stay declared before socketPath, whose initializer reads it; members are initialized in
    // the order they are declared.
    std::string dir = qt::makeTempDir();
    std::string socketPath = dir + "/admin.sock";
    std::unique_ptr<qt::Server> server;
    AdminServer() {
        qt::ServerOptions options;
        // Logs, socket and ban file all live under the temporary directory, so removing that one
        // tree cleans up after the test and servers in other tests do not share them.
        options.logDir = dir + "/logs";
        options.args = {"--admin-socket", socketPath, "--bans-file", dir + "/qorn_bans.txt"};
        server = std::make_unique<qt::Server>(options);
    }
    ~AdminServer() {
        // Stops the server before its directory goes. Left to the member's own destructor, it
        // would still be running while the tree is removed, as members are destroyed after this
        // body.
        server.reset();
        qt::removeTree(dir);
    }
    qt::ClientRun admin(std::vector<std::string> words) {
        // The list is taken by value, so putting the common prefix in front leaves the caller's
        // copy alone. Tests pass just the command and its words, or --json ahead of them.
        words.insert(words.begin(), {"admin", "--socket", socketPath});
        return qt::runClient(words);
    }
};

TEST(ClientAdmin, TablesAndActionsAgainstTheServer) {
    AdminServer s;
    // Ann connects first and gets slot 0, Bo slot 1. The tables below and the final "kick 0" rely
    // on that order.
    qt::Client host = rt::peer(*s.server, "Ann");
    std::string code = rt::create(host, {{"name", "Friday"}});
    qt::Client joiner(s.server->port, "127.0.0.2");
    joiner.hello("Bo");
    rt::join(joiner, code, {&host});

    qt::ClientRun players = s.admin({"players"});
    EXPECT_EQ(players.status, 0) << players.err;
    // Only the connection times vary, so the rest of the table is spelled out and the room's code
    // is set into the pattern.
    EXPECT_TRUE(std::regex_match(players.out, std::regex("SLOT  NAME  ADDRESS    ROOM  CONNECTED\n"
                                                         "0     Ann   127\\.0\\.0\\.1  " + code + "  [0-9]+s\n"
                                                         "1     Bo    127\\.0\\.0\\.2  " + code + "  [0-9]+s\n")))
        << players.out;
    qt::ClientRun rooms = s.admin({"rooms"});
    EXPECT_EQ(rooms.status, 0) << rooms.err;
    // No game has started in this room, and the transport column shows "-" where the formatter
    // test has "relay".
    EXPECT_EQ(rooms.out, "CODE  NAME    TRANSPORT  SLOT  PLAYER  ADDRESS    ROLE\n" + code +
                             "  Friday  -          0     Ann     127.0.0.1  host\n" + code +
                             "  Friday  -          1     Bo      127.0.0.2  member\n");

    qt::ClientRun ban = s.admin({"ban", "127.0.0.2", "30m", "spamming", "joins"});
    EXPECT_EQ(ban.status, 0) << ban.err;
    // The end time depends on the clock and is matched loosely, but the length must read 30m even
    // though the reply is printed a moment after the ban was made.
    EXPECT_TRUE(std::regex_match(ban.out, std::regex("banned 127\\.0\\.0\\.2 until \\S+Z \\(in 30m\\); 1 connection closed\n")))
        << ban.out;
    // A ban also acts on connections that are already open: Bo's is closed, and the host hears
    // that he left. That message is read here, before the ones about closing and kicking are
    // expected below.
    EXPECT_TRUE(joiner.closedWithin());
    EXPECT_NE(rt::lineOf(host).find(R"("event":"leave")"), std::string::npos);
    EXPECT_TRUE(s.server->waitConsole("admin: banned 127.0.0.2 for 30m (1 connection(s) closed) -- spamming joins\n"));
    qt::ClientRun bans = s.admin({"--json", "bans"});
    EXPECT_EQ(bans.status, 0) << bans.err;
    // With exceptions turned off, bad JSON gives a value that is not an object, and the ASSERT
    // below can then show the raw output instead of the test dying in a throw.
    json reply = json::parse(bans.out, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << bans.out;
    EXPECT_EQ(reply["bans"][0]["reason"], "spamming joins");
    EXPECT_EQ(bans.out.back(), '\n');
    qt::ClientRun unban = s.admin({"unban", "127.0.0.2"});
    EXPECT_EQ(unban.out, "lifted the ban on 127.0.0.2\n");
    // Listing again proves that the ban is gone from the server, not just that the sentence was
    // printed.
    EXPECT_EQ(s.admin({"bans"}).out, "no bans\n");

    qt::ClientRun close = s.admin({"close", code, "test", "over"});
    EXPECT_EQ(close.status, 0) << close.err;
    // One player is told, because the ban has already taken Bo out of the room.
    EXPECT_EQ(close.out, "closed room " + code + " 'Friday' (1 player told)\n");
    EXPECT_EQ(rt::lineOf(host), R"({"msg":"the room was closed by the server's operator","t":"closed"})");
    // Closing the room did not disconnect Ann: she still holds slot 0, so there is a player left
    // to kick, and her next message is about that.
    qt::ClientRun kick = s.admin({"kick", "0"});
    EXPECT_EQ(kick.out, "kicked 'Ann' (127.0.0.1) from slot 0\n");
    EXPECT_EQ(rt::lineOf(host), R"({"msg":"you were removed by the server's operator","t":"error"})");
    EXPECT_EQ(s.admin({"players"}).out, "no players\n");
}

// Tens of thousands of bans are all in force, and a listing shows what one reply can
// hold, then how many more there are.
TEST(ClientAdmin, ALongBanListIsCutAndSaysHowManyMore) {
    AdminServer s;
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "11." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
                std::to_string(i & 255) + " forever - listed\n";
    std::ofstream(s.dir + "/qorn_bans.txt", std::ios::binary) << text;
    // Counted before the signal, so the wait below is for one more reload than there was and
    // cannot be satisfied by an older line. The file is complete by then: the unnamed stream above
    // closes at the end of its own statement.
    size_t reloads = s.server->countConsole("reloaded: ");
    kill(s.server->pid, SIGHUP);
    ASSERT_TRUE(s.server->waitCount("reloaded: ", reloads + 1, 10000));
    EXPECT_TRUE(s.server->waitConsole("reloaded: 20000 ban(s) in force (20000 new, 0 lifted"));
    qt::ClientRun asJson = s.admin({"--json", "bans"});
    ASSERT_EQ(asJson.status, 0) << asJson.err;
    // The reply has to fit the limit the server sets on what it queues for an admin connection,
    // which is why a long list is cut at all.
    EXPECT_LT(asJson.out.size(), ADMIN_QUEUE_LIMIT);
    json reply = json::parse(asJson.out);
    ASSERT_GT(reply["bans"].size(), 100u);
    // What is listed and what is counted as "more" must add up to the whole, so no ban drops out
    // unmentioned. The default of 0 covers a reply without that member.
    EXPECT_EQ(reply["bans"].size() + reply.value("more", 0u), 20000u);
    qt::ClientRun table = s.admin({"bans"});
    EXPECT_EQ(table.status, 0) << table.err;
    std::string last = "and " + std::to_string(reply.value("more", 0)) + " more, not listed (the ban file holds them all)\n";
    // Compares the end of the table only. The min keeps the start from wrapping below zero when
    // the output is shorter than the expected line; substr would then throw, whereas this way the
    // comparison just fails.
    EXPECT_EQ(table.out.substr(table.out.size() - std::min(table.out.size(), last.size())), last);
}

TEST(ClientAdmin, FailuresHaveTheirOwnStatus) {
    AdminServer s;
    qt::ClientRun missing = s.admin({"kick", "Nobody"});
    // Status 3 means that the server was reached and said no, which a script can tell from 1, no
    // connection, and 2, a command line that was never sent.
    EXPECT_EQ(missing.status, 3);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "qorn_client: the server refused: no player is called 'Nobody'\n");
    // With --json a refusal is still the server's own line on stdout, not a sentence on stderr, so
    // the exit status is what marks it as a failure.
    qt::ClientRun asJson = s.admin({"--json", "ban", "127.0.0.2", "soon"});
    EXPECT_EQ(asJson.status, 3);
    EXPECT_EQ(asJson.out,
              R"({"msg":"not a duration: 'soon' -- such as 90s, 30m, 1h, 7d, 2w or forever","t":"error"})"
              "\n");

    // The duration is missing, so the client refuses this itself while building the request.
    qt::ClientRun usage = s.admin({"ban", "127.0.0.2"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err, "qorn_client: usage: admin ban ADDRESS[/BITS] DURATION [REASON] (see qorn_client --help)\n");

    // Nothing was ever created at this path, which gives "No such file"; the stale socket below
    // gives "Connection refused". Both end in status 1 with the same advice.
    std::string nowhere = s.dir + "/none.sock";
    qt::ClientRun absent = qt::runClient({"admin", "--socket", nowhere, "players"});
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.err, "qorn_client: cannot connect to " + nowhere +
                              ": No such file or directory (no server has its admin socket there: start qorn_server "
                              "with --admin-socket " +
                              nowhere + ", as the service does, or name the socket with --socket)\n");
    // A socket file that no server listens on any more (a server that was killed).
    std::string stale = s.dir + "/stale.sock";
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a short fixed array, and snprintf bounds the copy and ends it with a NUL.
    snprintf(address.sun_path, sizeof address.sun_path, "%s", stale.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Closing the descriptor does not remove the file that bind created, so the path stays behind
    // with nobody listening.
    close(listener);
    qt::ClientRun refused = qt::runClient({"admin", "--socket", stale, "players"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(": Connection refused (no server has its admin socket there: start qorn_server with "
                               "--admin-socket "),
              std::string::npos)
        << refused.err;
    // None of the failures above changed anything on the server, so none may leave an admin line
    // on its console.
    EXPECT_EQ(s.server->countConsole("admin:"), 0u);

    // A ban in force that the file could not take: the file is a few bytes short of
    // the most a start reads, so the save that would pass it is refused.
    std::ofstream(s.dir + "/qorn_bans.txt", std::ios::binary) << std::string(MAX_BAN_FILE - 8, '#') + "\n";
    size_t reloads = s.server->countConsole("reloaded: ");
    kill(s.server->pid, SIGHUP);
    ASSERT_TRUE(s.server->waitCount("reloaded: ", reloads + 1));
    // Both output forms have to report the unsaved ban. The second pass bans the same address
    // again and must meet the same failed save.
    for (const char* format : {"", "--json"}) {
        std::vector<std::string> words = {"ban", "127.0.0.3", "1h"};
        // The flag goes in front, where admin() puts its own prefix before it; the plain pass adds
        // no word at all.
        if (format[0]) words.insert(words.begin(), format);
        qt::ClientRun unkept = s.admin(words);
        // Written as a number here, while the formatter test uses the constant, so changing the
        // constant's value shows up as a failure.
        EXPECT_EQ(unkept.status, 7) << format;
        EXPECT_NE(unkept.out.find(format[0] ? "\"saved\":false" : "warning: the server could not save its ban file"),
                  std::string::npos)
            << unkept.out;
    }
    // After all the refusals and the failed saves, the server must still answer an ordinary
    // client.
    EXPECT_EQ(qt::runClient({"--server", "127.0.0.1:" + std::to_string(s.server->port), "status"}).status, 0);
}

}  // namespace
