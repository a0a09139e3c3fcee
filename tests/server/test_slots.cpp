// The slot table over real sockets: the lowest free slot is taken, and a full table
// refuses the newcomer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

const char* const PONG = R"({"t":"pong"})";

}  // namespace

TEST(Slots, LowestFreeSlotIsReusedAndTheHundredSixtyFirstIsRefused) {
    qt::Server server({"--max-per-address", "0"});  // all 161 from 127.0.0.1
    std::vector<qt::Client> clients;
    // Greeted, all of one address: a connection without hello, or an idle one of an
    // address that holds many while the newcomer's holds few, would make room.
    for (int i = 0; i < 160; ++i) {
        clients.emplace_back(server.port);
        ASSERT_TRUE(clients.back().connected());
        ASSERT_NE(clients.back().hello().find("\"t\":\"welcome\""), std::string::npos) << i;
    }
    ASSERT_TRUE(server.waitConsole("(slot 159)", 10000));

    qt::Client extra(server.port);
    std::vector<std::string> lines;
    EXPECT_TRUE(extra.closedWithin(5000, &lines));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], R"({"msg":"the server is full","t":"error"})");
    EXPECT_EQ(server.countConsole("the server is full"), 0u);
    EXPECT_EQ(server.countConsole("connection from"), 160u);

    clients[3].close();
    ASSERT_TRUE(server.waitConsole("peer 'player' (127.0.0.1) disconnected"));
    qt::Client again(server.port);
    EXPECT_TRUE(server.waitConsole("connection from 127.0.0.1 (slot 3)"));
    again.hello();
    for (int i : {0, 100, 158}) {
        clients[size_t(i)].send("{\"t\":\"ping\"}\n");
        EXPECT_EQ(clients[size_t(i)].line(), PONG);
    }
}
