// Steam reverse dial: a joiner's "steamrev" reaches the room's host; every refusal
// is silent on both sides.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/harness.h"

namespace {

struct SteamRoom : public ::testing::Test {
    // Declared before the clients, since their initialisers read its port; it is also destroyed
    // after them.
    qt::Server server;
    qt::Client host{server.port}, joiner{server.port};
    std::string code;

    void SetUp() override {
        host.hello("host", 27600);
        joiner.hello("joiner", 27600);
        host.sendLine({{"t", "create"}, {"name", "steam room"}});
        auto joined = host.message();
        // A fatal failure here leaves SetUp, and gtest then skips the test body, so no test runs
        // with an empty room code.
        ASSERT_TRUE(joined && (*joined)["t"] == "joined");
        code = (*joined)["id"];
        // This read and the four after it take the messages that creating and joining cause off
        // both queues. The tests rely on that: the first line they read must be the answer to what
        // they sent.
        host.message();
        joiner.sendLine({{"t", "join"}, {"room", code}});
        joiner.message();
        joiner.message();
        host.message();
    }
    static qt::json steamrev(const std::string& steam) {
        return {{"t", "relay"}, {"k", "steamrev"}, {"steam", steam}};
    }
};

// Compared byte for byte, keys in sorted order. `from` is not in the joiner's request; the server
// adds it.
const char FORWARD[] = R"({"from":"joiner","k":"steamrev","steam":"12345","t":"relay"})";

}  // namespace

TEST_F(SteamRoom, AJoinersRequestReachesTheHost) {
    joiner.sendLine(steamrev("12345"));
    EXPECT_EQ(host.line().value_or(""), FORWARD);
    EXPECT_TRUE(server.waitConsole("room " + code + ": 'joiner' asks the host to dial it over Steam (12345)"));
    EXPECT_TRUE(joiner.quietFor(300));
}

TEST_F(SteamRoom, RefusedRequestsGetNoAnswerAnywhere) {
    // Wrong case, another kind, no kind, then ids that are empty, not all digits, 21 digits long,
    // a number instead of a string, or absent.
    const qt::json refused[] = {
        {{"t", "relay"}, {"k", "steamRev"}, {"steam", "12345"}},
        {{"t", "relay"}, {"k", "pipe"}, {"steam", "12345"}},
        {{"t", "relay"}, {"steam", "12345"}},
        steamrev(""),
        steamrev("12a45"),
        steamrev(std::string(21, '1')),
        {{"t", "relay"}, {"k", "steamrev"}, {"steam", 12345}},
        {{"t", "relay"}, {"k", "steamrev"}},
    };
    for (const qt::json& message : refused) joiner.sendLine(message);
    host.sendLine(steamrev("12345"));  // the host asking itself
    // The first answer anyone gets is the forward of the good request after them.
    joiner.sendLine(steamrev("12345"));
    // The joiner's lines travel on one connection in order, so a forward caused by a refused one
    // would arrive before this or break the silence checked next.
    EXPECT_EQ(host.line().value_or(""), FORWARD);
    EXPECT_TRUE(host.quietFor(300));
    EXPECT_TRUE(joiner.quietFor(100));
    // Only the good request is logged; the refused ones leave neither this line nor an error line.
    EXPECT_EQ(server.countConsole("asks the host to dial it"), 1u);
    EXPECT_EQ(server.countConsole("!!"), 0u);
}

TEST_F(SteamRoom, FortyForwardsPerConnection) {
    // One more than the allowance. The counting loop could also take a 41st forward, so a missing
    // limit would show as 41; normally it ends when a one-second read brings nothing.
    for (int i = 0; i < 41; ++i) joiner.sendLine(steamrev("12345"));
    int forwarded = 0;
    while (forwarded < 41 && host.line(1000)) ++forwarded;
    EXPECT_EQ(forwarded, 40);
    EXPECT_EQ(server.countConsole("asks the host to dial it"), 40u);
}

// Without a room there is no host to forward to, and the sender gets no error either.
TEST(SteamOutsideARoom, IsIgnored) {
    qt::Server server;
    qt::Client peer(server.port);
    peer.hello("loner", 27600);
    peer.sendLine({{"t", "relay"}, {"k", "steamrev"}, {"steam", "12345"}});
    EXPECT_TRUE(peer.quietFor(500));
}
