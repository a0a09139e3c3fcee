// How the server process ends: cleanly on a stop signal after real traffic, so that a
// sanitizer finding at shutdown (a leak, a bad free) shows up as a non-zero status.
#include <gtest/gtest.h>

#include <csignal>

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
