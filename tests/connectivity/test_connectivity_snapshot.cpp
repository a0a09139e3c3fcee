// The connectivity tables in a snapshot: a relay room's linked pipe ends go on carrying
// bytes, a probe's open socket is watched again, the pipes' numbers go on from the last,
// and a damaged section is refused with nothing of it put in place.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectivity/connectivity_metrics.h"
#include "connectivity/connectivity_snapshot.h"
#include "connectivity/net_peers.h"
#include "connectivity/probe.h"
#include "connectivity/relay.h"
#include "rooms/room_guards.h"
#include "rooms/room_peers.h"
#include "rooms/room_table.h"
#include "rooms/rooms_snapshot.h"
#include "server/config.h"
#include "server/envelope.h"
#include "server/framing.h"
#include "server/poller.h"
#include "server/slots.h"
#include "tests/support/slot_peers.h"

namespace {

using json = nlohmann::json;

// The rooms' sections and then connectivity's, as the server writes them.
const std::vector<SnapshotSection>& sections() {
    // Built once and then shared, so writing and reading use the same sections in the same order,
    // the rooms' before connectivity's.
    static const std::vector<SnapshotSection> all = [] {
        std::vector<SnapshotSection> list;
        for (auto group : {roomsSnapshotSections(), connectivitySnapshotSections()})
            list.insert(list.end(), group.begin(), group.end());
        return list;
    }();
    return all;
}

// The payload holds only bytes; open sockets that belong to it are listed in fds and must be
// handed back when it is read.
std::string writeTables(std::vector<int>& fds) { return writeSnapshot(sections(), fds); }

// For comparing bytes, where the list of sockets does not matter.
std::string writeTables() {
    std::vector<int> fds;
    return writeTables(fds);
}

// Returns false when the snapshot is refused, with the reason in why.
bool readTables(const std::string& payload, const std::vector<int>& fds, std::string& why) {
    return readSnapshot(sections(), payload.data(), payload.size(), fds, why);
}

// The tables as the process began: reading it back empties every one of them.
const std::string& pristine() {
    // The bytes are fixed by the first call, so that call has to come before a test changes any
    // table.
    static const std::string bytes = writeTables();
    return bytes;
}

// Compares field by field, so a failure names the field, and the index printed with it tells which
// slot.
void expectSamePeer(const NetPeer& a, const NetPeer& b, int index) {
    EXPECT_EQ(a.gamePort, b.gamePort) << index;
    EXPECT_EQ(a.probeCount, b.probeCount) << index;
    EXPECT_EQ(a.steamrevCount, b.steamrevCount) << index;
    EXPECT_STREQ(a.steamId, b.steamId) << index;
    EXPECT_EQ(a.reachState, b.reachState) << index;
    EXPECT_EQ(a.lastReachRequestMs, b.lastReachRequestMs) << index;
    for (int k = 0; k < MAX_LAN; ++k) EXPECT_STREQ(a.lan[k], b.lan[k]) << index;
    EXPECT_EQ(a.lanCount, b.lanCount) << index;
    EXPECT_STREQ(a.relayToken, b.relayToken) << index;
    EXPECT_EQ(a.pipeRoom, b.pipeRoom) << index;
    EXPECT_EQ(a.pipeId, b.pipeId) << index;
    EXPECT_EQ(a.hostEnd, b.hostEnd) << index;
    EXPECT_EQ(a.owner, b.owner) << index;
    EXPECT_EQ(a.ownerSerial, b.ownerSerial) << index;
    EXPECT_EQ(a.partner, b.partner) << index;
    EXPECT_EQ(a.partnerSerial, b.partnerSerial) << index;
    EXPECT_EQ(a.waitingSinceMs, b.waitingSinceMs) << index;
}

// Builds one relay room with a linked pair of pipe ends and one open probe, so that each test
// starts from tables with something in every part it checks. Messages go straight into processLine
// and pipe ends are served by hand, without the server's loop.
class ConnectivitySnapshot : public ::testing::Test {
protected:
    void SetUp() override {
        // Must stay first: it records the tables before the lines below fill them.
        pristine();
        config.quiet = true;
        config.relayRooms = 4;
        for (ClientSlot& slot : slots) resetSlot(slot);
        host = peers.open("127.0.0.1", "Hostess");
        joiner = peers.open("127.0.0.1", "Joiner");
        send(host, {{"t", "create"}, {"name", "Relayed"}, {"tr", "relay"}, {"lan", {"192.168.7.2"}}});
        room = roomPeers[host].room;
        // The room index is used as a subscript from here on, so a failed creation has to stop the
        // setup.
        ASSERT_GE(room, 0);
        send(joiner, {{"t", "join"}, {"room", rooms[room].code}, {"steam", "76561197960287930"}});
        ASSERT_EQ(rooms[room].playerCount, 2);
        // The joiner's game opens its end; the host's game answers with the number the
        // host was told; the two are linked.
        joinerEnd = peers.open("127.0.0.1");
        // The pipe is opened with the joiner's token and no id, so the relay assigns a number,
        // which the host's end must quote.
        send(joinerEnd, {{"t", "pipe"}, {"tok", netPeers[joiner].relayToken}});
        pipeId = netPeers[joinerEnd].pipeId;
        ASSERT_NE(pipeId, 0u);
        hostEnd = peers.open("127.0.0.1");
        // The same number with the host's own token pairs this end with the waiting one.
        send(hostEnd, {{"t", "pipe"}, {"tok", netPeers[host].relayToken}, {"id", pipeId}});
        ASSERT_EQ(slots[hostEnd].kind, KIND_PIPE_LINKED);
        ASSERT_EQ(netPeers[joinerEnd].partner, hostEnd);
        // Any lines already sent to the two ends are read off first, because carry expects its own
        // bytes and nothing before them.
        drain(joinerEnd);
        drain(hostEnd);
        // Shows that the pipe works before any snapshot is taken, so a later failure points at the
        // restore.
        carry(joinerEnd, hostEnd, "first bytes");
        // A probe of the host's game port with its attempt in progress.
        probeSocket = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(probeSocket, 0);
        // The record is filled by hand around a socket that was never connected, so no real probe
        // runs. Entry 5 leaves free entries on both sides of it.
        ReachProbe& probe = reachProbes[5];
        probe.inUse = true;
        probe.slot = host;
        // Slot and serial together tie the probe to this host.
        probe.serial = slots[host].serial;
        probe.socket = probeSocket;
        probe.nextAttemptMs = monotonicMs();
        probe.deadlineMs = monotonicMs() + PROBE_ATTEMPT_TIMEOUT;
        probe.retriesLeft = 1;
        netPeers[host].probeCount = 1;
        netPeers[host].reachState = REACH_CLOSED;
        // Arbitrary non-zero counts, so that a metric lost in the round trip shows up as 0.
        connectivityMetrics.probes[PROBE_UNREACHABLE] = 3;
        connectivityMetrics.discoveryIgnored = 9;
    }
    void TearDown() override {
        std::string why;
        // Reading the pristine bytes empties the tables and ends the watch on the probe's socket.
        // That happens before the close, so no table refers to a descriptor number the system may
        // hand out again.
        EXPECT_TRUE(readTables(pristine(), {}, why)) << why;
        EXPECT_EQ(watchToken(probeSocket), 0u);
        close(probeSocket);
        peers.closeAll();
        resetRoomTable();
        resetRoomGuards();
        connectivityMetrics = ConnectivityMetrics{};
        config = ServerConfig{};
    }
    void send(int index, const json& message) { processLine(index, serialize(message)); }
    // Stops at the first 50 ms without a line, and after 50 lines at the latest, so a peer that
    // keeps receiving cannot hang the test.
    void drain(int index) {
        for (int lines = 0; lines < 50 && !peers.reply(index, 50).empty(); ++lines) {
        }
    }
    // Bytes written by one end's game arrive at the other's, through the relay.
    void carry(int from, int to, const std::string& bytes) {
        // peers.end is the game's side of the connection; slots[from].fd is the server's side of
        // the same one.
        ASSERT_EQ(write(peers.end(from), bytes.data(), bytes.size()), ssize_t(bytes.size()));
        pollfd ready{slots[from].fd, POLLIN, 0};
        // servePipeEnd is called directly in place of the loop, so the bytes must have reached the
        // server's socket first.
        ASSERT_EQ(poll(&ready, 1, 1000), 1);
        servePipeEnd(from, IO_READ);
        std::string got(bytes.size(), '\0');
        pollfd arrived{peers.end(to), POLLIN, 0};
        ASSERT_EQ(poll(&arrived, 1, 1000), 1);
        // The full length is expected in a single read, which suits the short strings used here.
        ASSERT_EQ(recv(peers.end(to), got.data(), got.size(), MSG_DONTWAIT), ssize_t(bytes.size()));
        EXPECT_EQ(got, bytes);
    }

    qt::SlotPeers peers;
    int host = -1, joiner = -1, joinerEnd = -1, hostEnd = -1, room = -1;
    uint32_t pipeId = 0;
    int probeSocket = -1;
};

}  // namespace

TEST_F(ConnectivitySnapshot, LinkedPipesAndAnOpenProbeComeBackAndGoOn) {
    std::vector<int> fds;
    const std::string written = writeTables(fds);
    EXPECT_EQ(fds, std::vector<int>{probeSocket});  // the slots' own are the core's to send
    // Copies are needed because the next read overwrites the tables they are compared with.
    NetPeer peers0[MAX_SLOTS];
    for (int i = 0; i < MAX_SLOTS; ++i) peers0[i] = netPeers[i];
    const Room room0 = rooms[room];
    const ReachProbe probe0 = reachProbes[5];

    std::string why;
    // Emptying the tables first makes the restore prove itself; otherwise the old values could
    // pass for restored ones.
    ASSERT_TRUE(readTables(pristine(), {}, why)) << why;
    EXPECT_EQ(writeTables(), pristine());
    EXPECT_EQ(netPeers[joinerEnd].partner, -1);
    EXPECT_FALSE(reachProbes[5].inUse);
    EXPECT_EQ(watchToken(probeSocket), 0u);

    // The probe's socket is still open, since emptying the tables only stopped watching it. The
    // number in fds therefore still names the same socket.
    ASSERT_TRUE(readTables(written, fds, why)) << why;
    // Writing again and getting identical bytes covers every stored field, including those not
    // compared one by one below.
    EXPECT_EQ(writeTables(), written);
    for (int i = 0; i < MAX_SLOTS; ++i) expectSamePeer(netPeers[i], peers0[i], i);
    EXPECT_STREQ(netPeers[joiner].steamId, "76561197960287930");
    EXPECT_STREQ(netPeers[host].lan[0], "192.168.7.2");
    EXPECT_EQ(rooms[room].transport, TRANSPORT_RELAY);
    EXPECT_EQ(rooms[room].relayBudget, room0.relayBudget);
    EXPECT_EQ(rooms[room].relayRefillMs, room0.relayRefillMs);
    EXPECT_EQ(rooms[room].relayedBytes, room0.relayedBytes);
    const ReachProbe& probe = reachProbes[5];
    EXPECT_TRUE(probe.inUse);
    EXPECT_EQ(probe.slot, probe0.slot);
    EXPECT_EQ(probe.serial, probe0.serial);
    EXPECT_EQ(probe.socket, probeSocket);
    EXPECT_EQ(probe.nextAttemptMs, probe0.nextAttemptMs);
    EXPECT_EQ(probe.deadlineMs, probe0.deadlineMs);
    EXPECT_EQ(probe.retriesLeft, probe0.retriesLeft);
    EXPECT_NE(watchToken(probeSocket), 0u);  // judged when the loop reports it, as before
    EXPECT_EQ(connectivityMetrics.probes[PROBE_UNREACHABLE], 3u);
    EXPECT_EQ(connectivityMetrics.discoveryIgnored, 9u);

    // The pipe goes on both ways, and the next pipe gets the next number.
    carry(joinerEnd, hostEnd, "after the handover");
    carry(hostEnd, joinerEnd, "and back");
    // The host was already told about the first pipe. Reading that off makes the next reply the
    // one about the second.
    drain(host);
    int second = peers.open("127.0.0.1");
    send(second, {{"t", "pipe"}, {"tok", netPeers[joiner].relayToken}});
    // The counter is part of the snapshot: if the first pipe was number 7, this one must be 8. A
    // counter starting over could give out a number still used by the linked pair.
    EXPECT_EQ(netPeers[second].pipeId, pipeId + 1);
    EXPECT_EQ(peers.reply(host), R"({"id":)" + std::to_string(pipeId + 1) + R"(,"t":"pipe"})");
}

TEST_F(ConnectivitySnapshot, ADamagedSectionIsRefusedAndNothingOfItIsPutInPlace) {
    std::vector<int> fds;
    const std::string written = writeTables(fds);
    // A damaged snapshot made by writing a damaged table, which is put right at once.
    auto damaged = [&](auto spoil) {
        // The writer does not check what it writes, so spoiling a live table yields a snapshot
        // that is well formed except for one value. The copies put both tables back before the
        // next case is built.
        NetPeer peers0[MAX_SLOTS];
        for (int i = 0; i < MAX_SLOTS; ++i) peers0[i] = netPeers[i];
        ReachProbe probes0[MAX_PROBES];
        for (int i = 0; i < MAX_PROBES; ++i) probes0[i] = reachProbes[i];
        spoil();
        std::string bytes = writeTables();
        for (int i = 0; i < MAX_SLOTS; ++i) netPeers[i] = peers0[i];
        for (int i = 0; i < MAX_PROBES; ++i) reachProbes[i] = probes0[i];
        return bytes;
    };
    struct Case {
        const char* what;
        std::string payload;
        std::vector<int> fds;
    };
    // Most rows spoil one value in a peer or a probe. Two leave the bytes intact and change only
    // the sockets handed over: the probe's recorded number must be among them, so an empty list or
    // another number is refused. The last two cut the payload short.
    const Case cases[] = {
        {"a partner past the slots", damaged([&] { netPeers[hostEnd].partner = MAX_SLOTS; }), fds},
        {"an owner below the slots", damaged([&] { netPeers[joinerEnd].owner = -2; }), fds},
        {"a pipe's room past the table", damaged([&] { netPeers[joinerEnd].pipeRoom = MAX_ROOMS; }), fds},
        {"a reach state the server does not know", damaged([&] { netPeers[host].reachState = ReachState(3); }), fds},
        {"a LAN count past its fields", damaged([&] { netPeers[host].lanCount = MAX_LAN + 1; }), fds},
        {"a probe of a slot past the table", damaged([&] { reachProbes[5].slot = MAX_SLOTS; }), fds},
        {"a probe socket not sent", written, {}},
        {"a probe socket that is another number", written, {probeSocket + 1000}},
        {"a free probe with a socket", damaged([&] { reachProbes[6].socket = probeSocket; }), fds},
        {"two probes with one socket", damaged([&] { reachProbes[6] = reachProbes[5]; }), fds},
        {"cut in the probes", written.substr(0, written.size() - 400), fds},
        {"cut in the last byte", written.substr(0, written.size() - 1), fds},
    };
    for (const Case& c : cases) {
        std::string why;
        // Each case starts from good tables, so damage let in by one case cannot hide in the next.
        ASSERT_TRUE(readTables(written, fds, why)) << why;
        const uint64_t watched = watchToken(probeSocket);
        ASSERT_NE(watched, 0u);
        EXPECT_FALSE(readTables(c.payload, c.fds, why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        EXPECT_EQ(writeTables(), written) << c.what << ": " << why;
        // The same token, not just a non-zero one: a refused snapshot must not stop the watch and
        // start a new one.
        EXPECT_EQ(watchToken(probeSocket), watched) << c.what;
    }
    // And from empty tables, no probe of a damaged snapshot is watched.
    std::string why;
    ASSERT_TRUE(readTables(pristine(), {}, why)) << why;
    EXPECT_FALSE(readTables(written, {}, why));
    // The reason names the section that was refused, here because the probe's socket was not
    // handed over.
    EXPECT_NE(why.find("probes: "), std::string::npos) << why;
    // The rooms' sections in this payload are intact and come before the probes. The tables
    // staying empty shows that they were not put in place either, which the loop above could not
    // show, as its tables already held the same rooms.
    EXPECT_EQ(writeTables(), pristine());
    EXPECT_EQ(watchToken(probeSocket), 0u);
}

TEST(ConnectivitySnapshotSections, EachTagIsFourLettersAndItsOwn) {
    std::vector<uint32_t> seen;
    for (const SnapshotSection& section : sections()) {
        // Takes the tag apart one byte at a time, lowest first, with shifts 0, 8, 16 and 24.
        for (int shift = 0; shift < 32; shift += 8) {
            const char letter = char((section.tag >> shift) & 0xFF);
            EXPECT_TRUE(letter >= 'A' && letter <= 'Z') << section.name;
        }
        // Counted before the tag is added to the list, so a section is not compared with itself.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), section.tag), 0) << section.name;
        seen.push_back(section.tag);
    }
}
