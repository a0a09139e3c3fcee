// Bans kept in --bans-file against the real server: in force without the admin
// socket, a file that keeps what it cannot read, a file that cannot be read at all,
// an edit by hand and SIGHUP, which reloads without dropping anyone.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <functional>

#include "operator/bans.h"
#include "tests/support/admin_client.h"
#include "tests/support/rooms.h"

namespace {

using qt::Admin;
using qt::json;
using rt::lineOf;

const char* const BANNED = R"({"msg":"your address is banned from this server","t":"error"})";
const char* const BANNED_KICK = R"({"msg":"your address was banned by the server's operator","t":"error"})";

// A server in its own temporary folder, with a ban file there unless told otherwise
// and an admin socket unless told otherwise.
struct BanServer {
    std::string dir = qt::makeTempDir();
    std::string socketPath = dir + "/admin.sock";
    std::string banFile = dir + "/bans/qorn_bans.txt";
    std::unique_ptr<qt::Server> server;

    explicit BanServer(bool withFile = true, bool withSocket = true, const std::string& text = "") {
        mkdir((dir + "/bans").c_str(), 0700);
        if (!text.empty()) write(text);
        qt::ServerOptions options;
        options.logDir = dir + "/logs";
        if (withSocket) options.args = {"--admin-socket", socketPath};
        if (withFile) {
            options.args.push_back("--bans-file");
            options.args.push_back(banFile);
        }
        server = std::make_unique<qt::Server>(options);
    }
    ~BanServer() {
        server.reset();
        qt::removeTree(dir);
    }
    void write(const std::string& text) const { std::ofstream(banFile, std::ios::binary) << text; }
    json ask(const json& request) const {
        Admin admin(socketPath);
        EXPECT_GE(admin.fd, 0);
        return admin.ask(request);
    }
    // Sends SIGHUP and waits for the reload's line; returns it.
    std::string reload() {
        size_t before = server->countConsole("reloaded: ");
        kill(server->pid, SIGHUP);
        EXPECT_TRUE(server->waitCount("reloaded: ", before + 1));
        std::string console = server->console();
        size_t at = console.rfind("reloaded: ");
        return at == std::string::npos ? "" : console.substr(at, console.find('\n', at) - at);
    }
};

// The first line a new connection from `source` gets, and whether it was then closed.
std::string refusal(uint16_t port, const char* source) {
    qt::Client client(port, source);
    std::string first = lineOf(client);
    return client.closedWithin() ? first : first + " <left open>";
}

bool welcomed(uint16_t port, const char* source) {
    qt::Client client(port, source);
    return client.connected() && client.hello("probe").find("\"t\":\"welcome\"") != std::string::npos;
}

TEST(BansKept, InForceFromTheStartWithoutTheAdminSocket) {
    BanServer s(true, false, "# kept by hand\n127.0.0.5 forever - spam\n127.0.1.0/24\t2099-01-01T00:00:00Z\n");
    EXPECT_TRUE(s.server->waitConsole("2 ban(s) in force, kept in " + s.banFile + "\n"));
    EXPECT_EQ(refusal(s.server->port, "127.0.0.5"), BANNED);
    EXPECT_EQ(refusal(s.server->port, "127.0.1.9"), BANNED);
    EXPECT_TRUE(welcomed(s.server->port, "127.0.0.6"));
    EXPECT_EQ(s.server->countConsole("!!"), 0u);
}

TEST(BansKept, WithoutAFileABanLastsForThisRunAndSaysSo) {
    BanServer s(false, true);
    std::ofstream(s.dir + "/qorn_bans.txt") << "127.0.0.9 forever -\n";  // where earlier versions kept it
    s.server->stop();
    qt::ServerOptions options;
    options.logDir = s.dir + "/logs";
    options.args = {"--admin-socket", s.socketPath};
    s.server = std::make_unique<qt::Server>(options);
    EXPECT_TRUE(s.server->waitConsole("0 ban(s) in force, not kept (no --bans-file): a ban lasts for this run only\n"));
    EXPECT_TRUE(s.server->waitConsole("!! " + s.dir + "/qorn_bans.txt holds bans of an earlier version and is not read: "
                                      "start with --bans-file " + s.dir + "/qorn_bans.txt to keep them\n"));
    EXPECT_TRUE(welcomed(s.server->port, "127.0.0.9"));

    json reply = s.ask({{"t", "ban"}, {"address", "127.0.0.7"}, {"for", "1h"}});
    EXPECT_EQ(reply.value("note", ""), "not kept: no --bans-file") << reply.dump();
    EXPECT_FALSE(reply.contains("saved"));
    EXPECT_TRUE(s.server->waitConsole("admin: banned 127.0.0.7 for 1h (0 connection(s) closed) (not kept: no --bans-file)\n"));
    EXPECT_EQ(refusal(s.server->port, "127.0.0.7"), BANNED);
    EXPECT_EQ(s.ask({{"t", "unban"}, {"address", "127.0.0.7"}}).value("note", ""), "not kept: no --bans-file");
    EXPECT_TRUE(s.server->waitConsole("admin: lifted the ban on 127.0.0.7 (not kept: no --bans-file)\n"));
    EXPECT_EQ(s.reload(), "reloaded: 0 ban(s) in force (not kept: no --bans-file), LAN discovery off");
    EXPECT_EQ(qt::listDir(s.dir + "/bans"), std::vector<std::string>{});
    EXPECT_EQ(qt::readFile(s.dir + "/qorn_bans.txt"), "127.0.0.9 forever -\n");
}

// Six lines written by hand, four of which an earlier reader dropped at the first save.
TEST(BansKept, HandWrittenLinesAreKeptThroughABan) {
    const std::string hand =
        "# written by hand\n"
        "127.0.0.11  forever  2026-12-19T08:00:00Z  two spaces\n"
        "127.0.0.12\tforever\t2026-12-19T08:00:00Z\ttab\n"
        " 127.0.0.13 forever 2026-12-19T08:00:00Z leading space\n"
        "127.0.0.14 forever\n"
        "127.0.0.15/8 forever 2026-12-19T08:00:00Z not a network\n";
    BanServer s(true, true, hand);
    EXPECT_TRUE(s.server->waitConsole("4 ban(s) in force, kept in " + s.banFile + "\n"));
    EXPECT_TRUE(s.server->waitConsole("!! ban file " + s.banFile + " is damaged: 1 line(s) ignored, the first is line 6\n"));
    EXPECT_TRUE(s.server->waitConsole(
        "!!   line 6: 127.0.0.15/8 is not a network: did you mean 127.0.0.0/8? -- kept in the file as it is\n"));
    for (const char* banned : {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"})
        EXPECT_EQ(refusal(s.server->port, banned), BANNED) << banned;

    json reply = s.ask({{"t", "ban"}, {"address", "127.0.0.16"}, {"reason", "new"}});
    ASSERT_EQ(reply.value("t", ""), "ban") << reply.dump();
    EXPECT_EQ(reply["saved"], true);
    std::string file = qt::readFile(s.banFile);
    for (const char* line : {"# written by hand\n", "\n127.0.0.11 forever 2026-12-19T08:00:00Z two spaces\n",
                             "\n127.0.0.12 forever 2026-12-19T08:00:00Z tab\n",
                             "\n127.0.0.13 forever 2026-12-19T08:00:00Z leading space\n", "\n127.0.0.14 forever -\n",
                             "\n127.0.0.15/8 forever 2026-12-19T08:00:00Z not a network\n", "\n127.0.0.16 forever 20"})
        EXPECT_NE(file.find(line), std::string::npos) << line << " is not in:\n" << file;
    // Exact ranges only, from the admin socket too.
    EXPECT_EQ(s.ask({{"t", "ban"}, {"address", "1.2.3.4/8"}}).value("msg", ""),
              "1.2.3.4/8 is not a network: did you mean 1.0.0.0/8?");
    EXPECT_EQ(s.ask({{"t", "ban"}, {"address", "10.0.0.0/00"}}).value("msg", ""),
              "not an IPv4 address or range: '10.0.0.0/00'");
    EXPECT_EQ(s.ask({{"t", "unban"}, {"address", "0.0.0.0/0"}}).value("msg", ""),
              "0.0.0.0/0 is every address, which is not banned (to keep everyone out, stop the server)");
}

TEST(BansKept, AFileThatCannotBeReadIsNeverWrittenOver) {
    BanServer s(true, true, "127.0.0.21 forever -\n");
    const std::string big = "127.0.0.21 forever -\n" + std::string(MAX_BAN_FILE, '#');
    s.write(big);
    EXPECT_EQ(s.reload(), "reloaded: the ban file " + s.banFile +
                              " is over 1048576 bytes, so 1 ban(s) in force as before, LAN discovery off");
    EXPECT_TRUE(s.server->waitConsole("!! ban file " + s.banFile + " is over 1048576 bytes -- ignored\n"));
    const std::string refused = "the ban file " + s.banFile +
                                " is over 1048576 bytes -- bans cannot be changed until it is fixed and the server reloaded";
    EXPECT_EQ(s.ask({{"t", "ban"}, {"address", "127.0.0.22"}}).value("msg", ""), refused);
    EXPECT_EQ(s.ask({{"t", "unban"}, {"address", "127.0.0.21"}}).value("msg", ""), refused);
    EXPECT_TRUE(qt::readFile(s.banFile) == big);
    EXPECT_TRUE(welcomed(s.server->port, "127.0.0.22"));
    EXPECT_EQ(refusal(s.server->port, "127.0.0.21"), BANNED);

    // Fixed and reloaded, it is read and changes work again.
    s.write("127.0.0.21 forever -\n");
    EXPECT_EQ(s.reload(), "reloaded: 1 ban(s) in force (0 new, 0 lifted, 0 connection(s) closed), LAN discovery off");
    EXPECT_EQ(s.ask({{"t", "ban"}, {"address", "127.0.0.22"}}).value("saved", false), true);
    EXPECT_NE(qt::readFile(s.banFile).find("127.0.0.21 forever -\n127.0.0.22 forever 20"), std::string::npos);
}

// A reload puts the whole file in force or changes nothing: a file that is gone, too
// large or not a file leaves every ban as it was, and says so at warning level.
TEST(Reload, AFileThatCannotBeTakenWholeChangesNothing) {
    const std::string kept = "# two bans\n127.0.0.51 forever -\n127.0.0.52/31 forever - pair\n";
    struct Case {
        const char* what;
        std::function<void(BanServer&)> damage;
        std::string failure;  // what the reload says of the file
        std::string warning;  // the "!!" line
    } cases[] = {
        {"moved away", [](BanServer& s) { rename(s.banFile.c_str(), (s.banFile + ".moved").c_str()); }, "is missing",
         "is missing -- the 2 ban(s) in force are kept (to lift them all, leave an empty file)"},
        {"too large", [](BanServer& s) { s.write(std::string(MAX_BAN_FILE + 1, '#')); }, "is over 1048576 bytes",
         "is over 1048576 bytes -- ignored"},
        {"a folder in its place",
         [](BanServer& s) {
             unlink(s.banFile.c_str());
             mkdir(s.banFile.c_str(), 0700);
         },
         "cannot be read (error 21)", "cannot be read (error 21) -- ignored"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BanServer s(true, true, kept);
        c.damage(s);
        EXPECT_EQ(s.reload(), "reloaded: the ban file " + s.banFile + " " + c.failure +
                                  ", so 2 ban(s) in force as before, LAN discovery off");
        EXPECT_EQ(s.server->countConsole("!! ban file " + s.banFile + " " + c.warning + "\n"), 1u) << s.server->console();
        for (const char* banned : {"127.0.0.51", "127.0.0.53"}) EXPECT_EQ(refusal(s.server->port, banned), BANNED);
        EXPECT_EQ(s.ask({{"t", "bans"}})["bans"].size(), 2u);
    }
    // A file moved away is written anew, whole, by the next change: nothing was lifted.
    BanServer s(true, true, kept);
    unlink(s.banFile.c_str());
    s.reload();
    ASSERT_EQ(s.ask({{"t", "ban"}, {"address", "127.0.0.54"}}).value("saved", false), true);
    BanList back;
    EXPECT_EQ(parseBanFile(qt::readFile(s.banFile), int64_t(time(nullptr)), back).loaded, 3);
    EXPECT_NE(qt::readFile(s.banFile).find("# two bans\n127.0.0.51 forever -\n"), std::string::npos);
}

// A reload storm: signals within a second of a reload are served by one more reload
// at the end of that second, and a damaged file's lines are named once per change.
TEST(Reload, SignalsWithinASecondAreMergedAndDamageIsNamedOncePerChange) {
    BanServer s(true, false, "127.0.0.61 forever -\nnot a ban\n");
    EXPECT_TRUE(s.server->waitConsole("!!   line 2: not an IPv4 address or range: 'not' -- kept in the file as it is\n"));
    size_t before = s.server->countConsole("reloaded: ");
    uint64_t start = qt::nowMs();
    for (int i = 0; i < 40; ++i) {
        kill(s.server->pid, SIGHUP);
        usleep(5000);
    }
    uint64_t sentMs = qt::nowMs() - start;
    ASSERT_TRUE(s.server->waitCount("reloaded: ", before + 2, 4000));
    usleep(1300000);  // a reload that was still to come would be done by now
    size_t reloads = s.server->countConsole("reloaded: ") - before;
    // One at once, then at most one at the end of each second the signals spanned.
    EXPECT_LE(reloads, 2 + sentMs / 1000) << sentMs << " ms of signals";
    EXPECT_EQ(s.server->countConsole("is damaged"), 1u);
    EXPECT_EQ(s.server->countConsole("!!   line 2"), 1u);

    s.write("127.0.0.61 forever -\n127.0.0.62 soon\n");
    s.reload();
    EXPECT_EQ(s.server->countConsole("is damaged"), 2u);
    EXPECT_TRUE(s.server->waitConsole("!!   line 2: UNTIL 'soon' is neither a UTC time"));
    EXPECT_EQ(refusal(s.server->port, "127.0.0.61"), BANNED);
}

// A ban file under configuration management is a link: a save writes the link's
// target through a temporary file beside it, and the link stays a link.
TEST(BansKept, ALinkIsSavedThroughToItsTarget) {
    BanServer s(true, true);
    std::string managed = s.dir + "/managed";
    mkdir(managed.c_str(), 0700);
    std::ofstream(managed + "/bans.txt") << "127.0.0.71 forever - by hand\n";
    unlink(s.banFile.c_str());
    ASSERT_EQ(symlink("../managed/bans.txt", s.banFile.c_str()), 0);
    EXPECT_EQ(s.reload(), "reloaded: 1 ban(s) in force (1 new, 0 lifted, 0 connection(s) closed), LAN discovery off");
    ASSERT_EQ(s.ask({{"t", "ban"}, {"address", "127.0.0.72"}}).value("saved", false), true);
    struct stat info {};
    ASSERT_EQ(lstat(s.banFile.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    std::string target = qt::readFile(managed + "/bans.txt");
    EXPECT_NE(target.find("127.0.0.71 forever - by hand\n127.0.0.72 forever 20"), std::string::npos) << target;
    EXPECT_EQ(qt::listDir(managed), std::vector<std::string>{"bans.txt"});  // no temporary file left
    EXPECT_EQ(qt::listDir(s.dir + "/bans"), std::vector<std::string>{"qorn_bans.txt"});
    // The next change, and a reload, go through the link as well.
    ASSERT_EQ(s.ask({{"t", "unban"}, {"address", "127.0.0.71"}}).value("saved", false), true);
    EXPECT_EQ(qt::readFile(managed + "/bans.txt").find("127.0.0.71"), std::string::npos);
    EXPECT_EQ(s.reload(), "reloaded: 1 ban(s) in force (0 new, 0 lifted, 0 connection(s) closed), LAN discovery off");
}

TEST(BansKept, AnEditByHandIsNeverWrittenOverBeforeTheReload) {
    BanServer s;
    ASSERT_EQ(s.ask({{"t", "ban"}, {"address", "127.0.0.31"}}).value("t", ""), "ban");
    s.write(qt::readFile(s.banFile) + "127.0.0.32 forever - by hand\n");
    json refused = s.ask({{"t", "ban"}, {"address", "127.0.0.33"}});
    EXPECT_EQ(refused.value("msg", ""), "the ban file " + s.banFile +
                                            " was changed since the server read it -- reload first (systemctl reload, "
                                            "or SIGHUP), so that the edit is not lost");
    EXPECT_TRUE(welcomed(s.server->port, "127.0.0.33"));
    EXPECT_EQ(s.reload(), "reloaded: 2 ban(s) in force (1 new, 0 lifted, 0 connection(s) closed), LAN discovery off");
    EXPECT_EQ(s.ask({{"t", "ban"}, {"address", "127.0.0.33"}}).value("saved", false), true);
    std::string file = qt::readFile(s.banFile);
    for (const char* range : {"\n127.0.0.31 ", "\n127.0.0.32 forever - by hand\n", "\n127.0.0.33 "})
        EXPECT_NE(file.find(range), std::string::npos) << range << " is not in:\n" << file;
}

// systemctl reload sends SIGHUP: a player in a relayed game keeps playing while a
// ban added to the file by hand closes the connection it covers.
TEST(Reload, SighupKeepsARelayedGameWhileABanAddedByHandTakesEffect) {
    BanServer s(true, false);
    uint16_t port = s.server->port;
    std::string code;
    rt::Member host = rt::createRelayRoom(port, "hostess", code);
    rt::Member joiner = rt::joinRoom(port, "joiner", code, {&host});
    rt::Pipe pipe;
    ASSERT_EQ(rt::askForPipe(port, host, joiner, pipe), 1u);
    pipe.hostEnd = std::make_unique<qt::Client>(port);
    pipe.hostEnd->sendLine({{"t", "pipe"}, {"tok", host.token}, {"id", 1}});
    ASSERT_EQ(pipe.joinerEnd->line(), R"({"t":"piped"})");
    ASSERT_EQ(pipe.hostEnd->line(), R"({"t":"piped"})");
    qt::Client griefer(port, "127.0.0.41");
    griefer.hello("Griefer");

    s.write("127.0.0.40/31 forever - added by hand\n");
    EXPECT_EQ(s.reload(), "reloaded: 1 ban(s) in force (1 new, 0 lifted, 1 connection(s) closed), LAN discovery off");
    EXPECT_EQ(lineOf(griefer), BANNED_KICK);
    EXPECT_TRUE(griefer.closedWithin());
    EXPECT_EQ(refusal(port, "127.0.0.40"), BANNED);

    std::string atHost, atJoiner;
    const std::string up = rt::randomBytes(65536 + 5, 3), down = rt::randomBytes(32768 + 1, 4);
    ASSERT_TRUE(rt::exchange(*pipe.joinerEnd, *pipe.hostEnd, up, down, atJoiner, atHost, 10000));
    EXPECT_TRUE(atHost == up);
    EXPECT_TRUE(atJoiner == down);
    for (rt::Member* member : {&host, &joiner}) {
        member->signaling->sendLine({{"t", "ping"}});
        EXPECT_EQ(lineOf(*member->signaling), R"({"t":"pong"})");
    }

    // Taken out of the file again, the ban is lifted at the next reload.
    s.write("# lifted\n");
    EXPECT_EQ(s.reload(), "reloaded: 0 ban(s) in force (0 new, 1 lifted, 0 connection(s) closed), LAN discovery off");
    EXPECT_TRUE(welcomed(port, "127.0.0.40"));
    EXPECT_TRUE(s.server->alive());
    EXPECT_EQ(s.server->stop(), 0);
}

}  // namespace
