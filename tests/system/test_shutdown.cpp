// How the server process ends: cleanly on a stop signal after real traffic, so that a
// sanitizer finding at shutdown (a leak, a bad free) shows up as a non-zero status.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "tests/support/harness.h"

TEST(Shutdown, StopSignalsEndWithStatusZeroAfterTraffic) {
    for (int signal : {SIGTERM, SIGINT}) {
        qt::Server server;
        qt::Client greeted(server.port);
        greeted.hello("host", 2000);
        qt::Client silent(server.port);
        qt::Client partial(server.port);
        partial.send("{\"t\":\"pi");
        ASSERT_TRUE(greeted.sendLine({{"t", "ping"}}));
        EXPECT_EQ(greeted.line().value_or(""), R"({"t":"pong"})");
        EXPECT_EQ(server.stop(signal), 0) << "signal " << signal;
        EXPECT_TRUE(greeted.closedWithin(3000));
    }
}

// A broken wait for network events is said, ends the server in order and with a status
// of its own, so that the service manager restarts it.
TEST(Shutdown, FailedWaitEndsInOrderWithStatusThree) {
    const std::string folder = qt::makeTempDir();
    const std::string trigger = folder + "/fail-wait";
    qt::ServerOptions options;
    options.beforeExec = [trigger] { setenv("QORN_TEST_FAIL_WAIT_FILE", trigger.c_str(), 1); };
    {
        qt::Server server(options);
        qt::Client greeted(server.port);
        greeted.hello("host", 2000);
        ASSERT_TRUE(greeted.sendLine({{"t", "ping"}}));
        ASSERT_EQ(greeted.line().value_or(""), R"({"t":"pong"})");
        FILE* file = fopen(trigger.c_str(), "w");
        ASSERT_NE(file, nullptr);
        fclose(file);
        EXPECT_EQ(server.stop(0, 5000), 3);
        EXPECT_TRUE(greeted.closedWithin(3000));
        const std::string console = server.console();
        const size_t failed = console.find("!! select failed (error 9)\n");
        const size_t stopping =
            console.find("stopping (the wait for network events failed): 1 player, 0 rooms, 0 uploads in progress\n");
        ASSERT_NE(failed, std::string::npos) << console;
        ASSERT_NE(stopping, std::string::npos) << console;
        EXPECT_LT(failed, stopping);
        EXPECT_EQ(server.countConsole("!! select failed"), 1u);
    }
    qt::removeTree(folder);
}

TEST(Shutdown, GarbageDoesNotKillTheServer) {
    qt::Server server;
    qt::Client client(server.port);
    client.hello("host", 2000);
    const std::string inputs[] = {
        std::string("\0\0\0\n", 4), "\xff\xfe\xfd\n", "[1,2,3]\n", "{\"t\":\n", "{\"t\":[]}\n",
        "{\"t\":\"hello\",\"name\":\"\xc3\"}\n", "\r\n \r\n", "{\"t\":\"ping\"}   \r\n",
    };
    for (const std::string& input : inputs) ASSERT_TRUE(client.send(input));
    ASSERT_TRUE(client.sendLine({{"t", "ping"}}));
    bool ponged = false;
    for (int i = 0; i < 16 && !ponged; ++i) {
        auto text = client.line();
        if (!text) break;
        ponged = *text == R"({"t":"pong"})";
    }
    EXPECT_TRUE(ponged);
    EXPECT_TRUE(server.alive());
}
