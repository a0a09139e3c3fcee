// The snapshot's framing: what a visit writes it reads back, and a damaged or foreign
// snapshot is refused whole, with nothing of it put in place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/snapshot.h"

namespace {

// One visit function describes a sample's fields for both directions: the writer walks it over
// live, the reader over staged, and the section's commit step moves staged into live and sets
// committed. The tests therefore clear live and committed before each read, so whatever they find
// there afterwards came from that read. The header is tested apart from the payload.
struct Sample {
    int32_t count = 0;
    char name[8] = {};
    std::string text;
    int fd = -1;
    OutputQueue queue;
    std::vector<uint64_t> stamps;
};

Sample live;
Sample staged;
bool committed = false;

// The order of these calls is the payload's layout, so writer and reader cannot drift apart. The
// limits bind the sample too: count 0 to 10, text up to 16, queue 64, four stamps.
template <class IO>
void visit(IO& io, Sample& s) {
    io.within(s.count, int32_t(0), int32_t(10));
    io.text(s.name);
    io.text(s.text, 16);
    io.descriptor(s.fd);
    io.queue(s.queue, 64);
    io.list(s.stamps, 4, [](IO& inner, uint64_t& stamp) { inner(stamp); });
}

// Reading fills staged only, which keeps live untouched until commit. A move merely copies plain
// members, so staged would still hold count 7 and fd 9 without the last callback's reset.
const SnapshotSection SECTIONS[] = {
    {0x54534554, "sample", [](SnapshotWriter& io) { visit(io, live); },
     [](SnapshotReader& io) { visit(io, staged); }, [] { live = std::move(staged); committed = true; },
     [] { staged = Sample{}; }},
};

Sample filled() {
    Sample s;
    s.count = 7;
    snprintf(s.name, sizeof s.name, "abc");
    s.text = "hello";
    s.fd = 9;
    s.queue.bytes = {'x', 'y', 'z', 'w'};
    // One byte is already sent: of "xyzw" only "yzw" travels, and it reads back with head 0.
    s.queue.head = 1;
    s.queue.sinceMs = 1234;
    s.stamps = {1, 2, 3};
    return s;
}

}  // namespace

TEST(Snapshot, WhatIsWrittenReadsBackAndOnlyUnsentBytesTravel) {
    live = filled();
    std::vector<int> fds;
    std::string payload = writeSnapshot(SECTIONS, fds);
    // Descriptors leave beside the payload, in their own list; 9 is just a number here, never
    // opened.
    EXPECT_EQ(fds, std::vector<int>{9});
    live = Sample{};
    committed = false;
    std::string why;
    ASSERT_TRUE(readSnapshot(SECTIONS, payload.data(), payload.size(), fds, why)) << why;
    EXPECT_TRUE(committed);
    EXPECT_EQ(live.count, 7);
    EXPECT_STREQ(live.name, "abc");
    EXPECT_EQ(live.text, "hello");
    EXPECT_EQ(live.fd, 9);
    EXPECT_EQ(std::string(live.queue.bytes.begin(), live.queue.bytes.end()), "yzw");
    EXPECT_EQ(live.queue.head, 0u);
    EXPECT_EQ(live.queue.sinceMs, 1234u);
    EXPECT_EQ(live.stamps, (std::vector<uint64_t>{1, 2, 3}));
}

TEST(Snapshot, EveryDamagedFormIsRefusedAndNothingIsCommitted) {
    live = filled();
    std::vector<int> fds;
    const std::string good = writeSnapshot(SECTIONS, fds);
    struct Case {
        const char* what;
        std::string payload;
        std::vector<int> fds;
    };
    std::string longCount = good;
    // Byte 12 is the count's lowest: 7 becomes 11, one past the limit of 10.
    longCount[12] = 11;  // the count, past its range
    // Each case breaks one thing and keeps the rest good, so a refusal points at that check.
    std::vector<Case> cases = {
        {"cut short", good.substr(0, good.size() - 3), fds},
        {"a byte too many", good + "!", fds},
        {"count out of range", longCount, fds},
        {"descriptor not sent", good, {}},
        {"wrong tag", "XXXX" + good.substr(4), fds},
        {"empty", "", fds},
    };
    for (const Case& c : cases) {
        live = Sample{};
        committed = false;
        std::string why;
        EXPECT_FALSE(readSnapshot(SECTIONS, c.payload.data(), c.payload.size(), c.fds, why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        EXPECT_FALSE(committed) << c.what;
        EXPECT_EQ(live.count, 0) << c.what;
    }
}

TEST(Snapshot, TheHeaderNamesItsVersionAndTheReaderHoldsItToItsOwn) {
    SnapshotHeader header;
    header.payloadBytes = 10;
    header.checksum = snapshotChecksum("0123456789", 10);
    std::string bytes = encodeSnapshotHeader(header);
    ASSERT_EQ(bytes.size(), SNAPSHOT_HEADER_BYTES);
    SnapshotHeader back;
    std::string why;
    ASSERT_TRUE(decodeSnapshotHeader(bytes.data(), bytes.size(), back, why)) << why;
    EXPECT_EQ(back.checksum, header.checksum);
    // The encoder writes whatever version it is given, so only the version differs from the header
    // accepted above.
    header.version = SNAPSHOT_VERSION + 1;
    bytes = encodeSnapshotHeader(header);
    EXPECT_FALSE(decodeSnapshotHeader(bytes.data(), bytes.size(), back, why));
    EXPECT_NE(why.find("snapshot version"), std::string::npos) << why;
    EXPECT_NE(snapshotChecksum("0123456789", 10), snapshotChecksum("0123456788", 10));
}
