// A peer that stops reading is dropped after one timed-out send, instead of freezing the
// server for every later message or being fed a cut line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"

TEST(StalledPeer, IsDroppedAfterItsFirstTimedOutSend) {
    qt::Server server({"--max-per-address", "0"});  // thousands of away lines from 127.0.0.1
    qt::Client host(server.port);
    qt::Client pinger(server.port);
    qt::Client stalled(server.port, 2048);  // small receive window, and it never reads
    host.hello("host");
    pinger.hello("pinger");
    host.sendLine({{"t", "create"}, {"name", "busy"}});
    auto joined = host.message();
    ASSERT_TRUE(joined && joined->contains("id"));
    host.line();  // the "room" message of the creation
    stalled.hello("stalled");
    stalled.sendLine({{"t", "join"}, {"room", (*joined)["id"]}});

    // Each toggle sends "room" to the host, then to the stalled member; once the stalled
    // member's buffers are full one send times out after 5 seconds and ends it.
    int slowPings = 0;
    bool leaveSeen = false;
    uint64_t stallMs = 0;
    uint64_t begin = qt::nowMs();
    for (int toggle = 0; toggle < 60000 && !leaveSeen && qt::nowMs() - begin < 40000; ++toggle) {
        ASSERT_TRUE(host.sendLine({{"t", "away"}, {"on", toggle % 2 == 0}}));
        uint64_t start = qt::nowMs();
        ASSERT_TRUE(pinger.send("{\"t\":\"ping\"}\n"));
        ASSERT_EQ(pinger.line(15000), R"({"t":"pong"})") << "toggle " << toggle;
        uint64_t took = qt::nowMs() - start;
        if (took > 1000) {
            ++slowPings;
            stallMs = took;
        }
        for (int i = 0; i < 3; ++i) {  // the host's own "room", and perhaps the leave
            auto message = host.message(i == 0 ? 15000 : 0);
            if (!message) break;
            if (message->value("event", "") == "leave") leaveSeen = true;
        }
        ASSERT_LT(qt::nowMs() - start, 20000u);
    }
    ASSERT_TRUE(leaveSeen) << "the stalled member never filled its buffers";
    EXPECT_EQ(slowPings, 1);
    EXPECT_LT(stallMs, 8000u);  // about one send time-out, not one per message
    EXPECT_TRUE(server.waitConsole("peer 'stalled' (127.0.0.1) disconnected"));

    // The room goes on for the host.
    host.sendLine({{"t", "away"}, {"on", false}});
    auto room = host.message();
    ASSERT_TRUE(room);
    EXPECT_EQ((*room)["players"].size(), 1u);

    // Everything the stalled peer was ever sent is whole lines of JSON objects.
    std::vector<std::string> lines;
    ASSERT_TRUE(stalled.closedWithin(10000, &lines));
    // A cut tail without its line feed may follow the last line; it is never a line.
    ASSERT_GE(lines.size(), 2u);
    for (const std::string& line : lines) {
        qt::json value = qt::json::parse(line, nullptr, false);
        EXPECT_TRUE(value.is_object()) << line;
    }
}
