// Upgrades that do not happen: a new binary (tests/support/handover_stub.cpp) that
// exits at once, reads another snapshot version, refuses, or never answers. Each
// leaves the old server serving everyone as before, says why on its console, answers
// the admin request with the failure, and leaves no child behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "tests/support/admin_client.h"
#include "tests/support/harness.h"

namespace {

using qt::Admin;
using qt::json;

struct StubServer {
    std::string dir = qt::makeTempDir();
    std::string socketPath = dir + "/admin.sock";
    std::unique_ptr<qt::Server> server;

    explicit StubServer(const std::string& mode) {
        qt::ServerOptions options;
        options.args = {"--admin-socket", socketPath};
        options.beforeExec = [mode] { setenv("QORN_TEST_HANDOVER_STUB", mode.c_str(), 1); };
        server = std::make_unique<qt::Server>(options);
    }
    ~StubServer() {
        server.reset();
        qt::removeTree(dir);
    }
};

// The server's children, from every thread's list: none once an upgrade has failed.
std::string childrenOf(pid_t pid) {
    std::string all;
    for (const std::string& task : qt::listDir("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + task + "/children");
        std::stringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

json pingOf(qt::Client& client) {
    client.sendLine({{"t", "ping"}});
    return client.message(3000).value_or(json());
}

struct RefusedCase {
    const char* mode;
    const char* why;  // the reason, on the console and in the admin reply
};

const RefusedCase REFUSED_CASES[] = {
    {"exit", "the new process ended before it answered (it exited with status 3)"},
    {"version", "the new binary reads snapshot versions 99 to 99, this server writes version 1"},
    {"refuse", "the new process refused the snapshot: the stub refuses every snapshot"},
    // The one slow case: the old process gives up 5 s after the request.
    {"silent", "the new process did not answer within 5 s"},
};

}  // namespace

TEST(HandoverRefused, TheOldServerServesOnAndSaysWhy) {
    for (const RefusedCase& c : REFUSED_CASES) {
        SCOPED_TRACE(c.mode);
        StubServer s(c.mode);
        qt::Client before(s.server->port);
        ASSERT_NE(before.hello("Ann").find("welcome"), std::string::npos);
        ASSERT_EQ(pingOf(before), json({{"t", "pong"}}));

        Admin admin(s.socketPath);
        ASSERT_GE(admin.fd, 0);
        const uint64_t asked = qt::nowMs();
        ASSERT_TRUE(admin.send(json({{"t", "upgrade"}, {"path", QORN_HANDOVER_STUB_PATH}}).dump() + "\n"));
        if (std::string(c.mode) == "refuse") {
            // The stub greets late: meanwhile a second request is turned down.
            Admin second(s.socketPath);
            EXPECT_EQ(second.ask({{"t", "upgrade"}}),
                      json({{"t", "error"}, {"msg", "another upgrade is running"}}));
        }
        json reply = json::parse(admin.line(9000), nullptr, false);
        EXPECT_EQ(reply, json({{"t", "upgradefailed"}, {"msg", c.why}}));
        EXPECT_LT(qt::nowMs() - asked, 7000u);
        EXPECT_TRUE(s.server->waitConsole(std::string("!! upgrade to ") + QORN_HANDOVER_STUB_PATH + " failed: " + c.why +
                                          " -- this server serves on"));
        EXPECT_EQ(s.server->countConsole("upgrading to"), std::string(c.mode) == "exit" || std::string(c.mode) == "version" ? 0u : 1u);

        // Everyone served as before: the player already there, a newcomer, the admin.
        EXPECT_EQ(pingOf(before), json({{"t", "pong"}}));
        qt::Client after(s.server->port);
        EXPECT_NE(after.hello("Bob").find("welcome"), std::string::npos);
        EXPECT_EQ(pingOf(after), json({{"t", "pong"}}));
        EXPECT_EQ(admin.ask({{"t", "info"}}).value("t", ""), "info");
        EXPECT_TRUE(s.server->alive());
        EXPECT_EQ(childrenOf(s.server->pid), "") << "the stub was not reaped";
    }
}

TEST(HandoverRefused, RequestsThatCannotStart) {
    StubServer s("exit");
    Admin admin(s.socketPath);
    ASSERT_GE(admin.fd, 0);
    const std::string notProgram = s.dir + "/not_a_program";
    std::ofstream(notProgram) << "text\n";
    const json needsPath = {{"t", "error"}, {"msg", "upgrade needs \"path\" to be the path of the new program file"}};
    struct Ask {
        json request;
        json reply;
    };
    const Ask asks[] = {
        {{{"t", "upgrade"}, {"path", ""}}, needsPath},
        {{{"t", "upgrade"}, {"path", 7}}, needsPath},
        {{{"t", "upgrade"}, {"path", s.dir}}, {{"t", "error"}, {"msg", s.dir + " is not a program file this server may run"}}},
        {{{"t", "upgrade"}, {"path", notProgram}},
         {{"t", "error"}, {"msg", notProgram + " is not a program file this server may run"}}},
    };
    for (const Ask& a : asks) EXPECT_EQ(admin.ask(a.request), a.reply) << a.request.dump();
    EXPECT_EQ(s.server->countConsole("upgrad"), 0u);
}

// A signal while an upgrade is under way is said and dropped; the server serves on.
TEST(HandoverRefused, SignalWhileAnUpgradeRuns) {
    StubServer s("refuse");  // greets only after half a second
    Admin admin(s.socketPath);
    ASSERT_GE(admin.fd, 0);
    ASSERT_TRUE(admin.send(json({{"t", "upgrade"}, {"path", QORN_HANDOVER_STUB_PATH}}).dump() + "\n"));
    ASSERT_TRUE(s.server->waitConsole("admin socket"));
    usleep(100000);  // the request read
    kill(s.server->pid, SIGUSR2);
    EXPECT_TRUE(s.server->waitConsole("upgrade already under way: signal 12 ignored"));
    EXPECT_EQ(json::parse(admin.line(9000), nullptr, false).value("t", ""), "upgradefailed");
    EXPECT_EQ(s.server->countConsole("upgrading to"), 1u);
    qt::Client after(s.server->port);
    EXPECT_NE(after.hello("Bob").find("welcome"), std::string::npos);
}

// qorn_client says what happened, with the failed upgrade's own exit status.
TEST(HandoverRefused, TheClientSaysItFailed) {
    StubServer s("version");
    qt::RunResult run = qt::runProgram(QORN_CLIENT_PATH, {"admin", "--socket", s.socketPath, "upgrade", QORN_HANDOVER_STUB_PATH}, 12000);
    EXPECT_EQ(run.status, 8) << run.output << run.errors;
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors,
              "qorn_client: the upgrade failed: the new binary reads snapshot versions 99 to 99, this server writes "
              "version 1 -- the server serves on as before\n");
    qt::RunResult refused = qt::runProgram(QORN_CLIENT_PATH, {"admin", "--socket", s.socketPath, "upgrade", s.dir}, 5000);
    EXPECT_EQ(refused.status, 3) << refused.errors;
}

// A stop while the new binary has not greeted yet: the child is ended, the admin
// request told, and the stop is the orderly one.
TEST(HandoverRefused, AStopGivesTheUpgradeUp) {
    StubServer s("refuse");  // greets only after half a second
    Admin admin(s.socketPath);
    ASSERT_GE(admin.fd, 0);
    ASSERT_TRUE(admin.send(json({{"t", "upgrade"}, {"path", QORN_HANDOVER_STUB_PATH}}).dump() + "\n"));
    usleep(100000);
    EXPECT_EQ(s.server->stop(SIGTERM), 0);
    EXPECT_NE(s.server->console().find(std::string("upgrade to ") + QORN_HANDOVER_STUB_PATH +
                                       " given up: the server stops"),
              std::string::npos)
        << s.server->console();
    EXPECT_EQ(admin.line(1000), R"({"msg":"the server stops","t":"upgradefailed"})");
}
