/*
 * Greets a freshly started server and compares its whole welcome line, with no rooms and no relay
 * in use.
 */
#include <gtest/gtest.h>

#include "tests/support/harness.h"

TEST(Smoke, WelcomeOfAFreshServer) {
    qt::Server server;
    qt::Client client(server.port);
    EXPECT_EQ(client.hello("host", 2000),
              R"({"logs":true,"proto":1,"pw":true,"relay":{"max":10,"used":0},"rooms":[],"t":"welcome","you":"host"})");
}
