// LAN discovery: the sender check as a table, and the real server answering
// datagrams sent to 127.0.0.1:27701. Only loopback is ever sent to.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "connectivity/discovery.h"
#include "tests/support/harness.h"

namespace {

uint32_t ipv4(const char* text) {
    in_addr parsed{};
    inet_pton(AF_INET, text, &parsed);
    return ntohl(parsed.s_addr);
}

constexpr uint16_t PORT = 27701;

// A mod on the same machine: a UDP socket on loopback that asks 127.0.0.1:27701.
struct Asker {
    // Opened by the member initializer, so the descriptor exists before the constructor body binds
    // it.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    Asker() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at 0, so the system picks a free one and several askers can exist side
        // by side.
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ~Asker() { close(fd); }
    void ask(const std::string& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(PORT);
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // The next datagram from 127.0.0.1:27701, or nothing after the time.
    std::optional<std::string> reply(int timeoutMs = 2000) {
        // One deadline for the whole call: datagrams that are skipped use up the time and do not
        // restart it.
        uint64_t deadline = qt::nowMs() + uint64_t(timeoutMs);
        for (;;) {
            uint64_t now = qt::nowMs();
            if (now >= deadline) return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the deadline check, which decides
            // whether to give up.
            if (poll(&p, 1, int(deadline - now)) <= 0) continue;
            char buffer[4096];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) continue;  // e.g. a port-unreachable report while nobody listens
            // Only a datagram sent from the discovery port itself counts, so a reply from any
            // other port is passed over.
            if (ntohs(from.sin_port) != PORT || ntohl(from.sin_addr.s_addr) != INADDR_LOOPBACK) continue;
            return std::string(buffer, size_t(n));
        }
    }
};

// Starts a server with discovery for each test, or skips the test when the port cannot be had.
class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qt::discoveryPortFree())
            GTEST_SKIP() << "UDP port 27701 is taken on this machine; discovery tests need it free";
        // Twelve rooms from 127.0.0.1: more than one address may host otherwise.
        server.emplace(std::vector<std::string>{"--lan-discovery", "--max-per-address", "0"});
        // The port may have been taken after the check above, and the server then runs on without
        // discovery. Such a run is skipped and not counted as a failure.
        if (server->countConsole("LAN discovery is off") > 0)
            GTEST_SKIP() << "the server could not bind UDP port 27701: " << server->console();
    }
    // The keys are in the sorted order the server's JSON is written in, so tests can compare the
    // whole string.
    std::string emptyReply() const {
        return R"({"port":)" + std::to_string(server->port) + R"(,"rooms":[],"t":"here"})";
    }
    // Optional so that the server starts only after the port check in SetUp, and stays absent when
    // the test is skipped there.
    std::optional<qt::Server> server;
};

}  // namespace

// ---- the sender check ----

TEST(DiscoverySender, OnlyLocalNetworksAreAnswered) {
    // One interface numbered from public space, as some LANs are.
    const LocalSubnet interfaces[] = {{ipv4("198.51.100.10"), ipv4("255.255.255.0")},
                                      {ipv4("127.0.0.1"), ipv4("255.0.0.0")}};
    struct Case {
        const char* sender;
        bool answered;
    };
    const Case cases[] = {
        {"127.0.0.1", true},        {"127.255.255.255", true}, {"10.0.0.0", true},
        {"10.255.255.255", true},   {"9.255.255.255", false},  {"11.0.0.0", false},
        {"172.16.0.0", true},       {"172.31.255.255", true},  {"172.15.255.255", false},
        {"172.32.0.0", false},      {"192.168.0.0", true},     {"192.168.255.255", true},
        {"192.167.255.255", false}, {"192.169.0.0", false},    {"169.254.0.1", true},
        {"169.254.255.255", true},  {"169.253.255.255", false}, {"169.255.0.0", false},
        {"198.51.100.1", true},     {"198.51.100.255", true},  {"198.51.101.1", false},
        {"203.0.113.7", false},     {"8.8.8.8", false},        {"100.64.0.1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(discoverySenderIsLocal(ipv4(c.sender), interfaces, 2), c.answered) << c.sender;
}

// The same public address that an interface let in above is refused once no interface covers it.
TEST(DiscoverySender, WithoutInterfacesOnlyTheFixedRangesCount) {
    EXPECT_TRUE(discoverySenderIsLocal(ipv4("192.168.1.20"), nullptr, 0));
    EXPECT_FALSE(discoverySenderIsLocal(ipv4("198.51.100.1"), nullptr, 0));
}

TEST(DiscoverySender, AnInterfaceWithoutAMaskCoversNothing) {
    const LocalSubnet everything[] = {{ipv4("198.51.100.10"), 0}};
    EXPECT_FALSE(discoverySenderIsLocal(ipv4("8.8.8.8"), everything, 1));
}

TEST(DiscoverySender, TheMachinesInterfacesAreReadOnce) {
    prepareDiscovery();
    bool loopback = false;
    for (int i = 0; i < discovery.subnetCount; ++i) {
        // Holds the list to the rule of the test above: no entry with an empty mask gets into it.
        EXPECT_NE(discovery.subnets[i].mask, 0u);
        loopback = loopback || discovery.subnets[i].address == ipv4("127.0.0.1");
    }
    EXPECT_TRUE(loopback) << "the loopback interface was not listed";
}

TEST(DiscoveryRequest, TheFirstFifteenBytesMustMatch) {
    struct Case {
        std::string bytes;
        bool request;
    };
    // "QORN-DISCOVER 1" is exactly fifteen bytes; what follows is ignored. "QORN-DISCOVER " has
    // only fourteen and is refused, and case and starting position matter.
    const Case cases[] = {
        {"QORN-DISCOVER 1", true},  {"QORN-DISCOVER 1\n", true}, {"QORN-DISCOVER 1 and more", true},
        {"QORN-DISCOVER 2", false}, {"qorn-discover 1", false},  {"QORN-DISCOVER ", false},
        {"", false},                {"XQORN-DISCOVER 1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isDiscoveryRequest(c.bytes.data(), long(c.bytes.size())), c.request) << c.bytes;
}

// ---- the real server on 127.0.0.1:27701 ----

TEST_F(Discovery, ARequestWithNoRoomsGetsTheExactReply) {
    Asker asker;
    asker.ask("QORN-DISCOVER 1");
    // A missing reply becomes "(none)", so the failure shows a readable difference and no empty
    // optional is read.
    EXPECT_EQ(asker.reply().value_or("(none)"), emptyReply());
    asker.ask("QORN-DISCOVER 1\n");
    EXPECT_EQ(asker.reply().value_or("(none)"), emptyReply());
    asker.ask("QORN-DISCOVER 1 from the mod");
    EXPECT_EQ(asker.reply().value_or("(none)"), emptyReply());
}

TEST_F(Discovery, OtherDatagramsGetNothing) {
    Asker asker;
    for (const char* wrong : {"QORN-DISCOVER 2", "qorn-discover 1", "QORN-DISCOVER ", "hello"}) asker.ask(wrong);
    // The wrong ones were consumed before this one: exactly one reply comes back.
    asker.ask("QORN-DISCOVER 1");
    EXPECT_EQ(asker.reply().value_or("(none)"), emptyReply());
    // A reply to one of the wrong datagrams would still be on its way or queued here, so the
    // silence matters as much as the reply before it.
    EXPECT_FALSE(asker.reply(700));
    // Ignored datagrams must leave no trace on the console either.
    EXPECT_EQ(server->countConsole("DISCOVER"), 0u);
}

TEST_F(Discovery, ALongDatagramIsAnswered) {
    Asker asker;
    // 15 bytes of request and 185 of filler make a datagram of 200 bytes.
    asker.ask("QORN-DISCOVER 1" + std::string(185, 'x'));
    EXPECT_EQ(asker.reply().value_or("(none)"), emptyReply());
}

TEST_F(Discovery, RequestsArrivingTogetherAreAllAnswered) {
    Asker asker;
    // All ten are sent before the first reply is read, so several can be waiting when the server
    // gets to them.
    for (int i = 0; i < 10; ++i) asker.ask("QORN-DISCOVER 1");
    int replies = 0;
    while (replies < 10 && asker.reply(3000)) ++replies;
    EXPECT_EQ(replies, 10);
}

TEST(DiscoveryOff, WithoutTheOptionNothingAnswers) {
    if (!qt::discoveryPortFree()) GTEST_SKIP() << "UDP port 27701 is taken on this machine; discovery tests need it free";
    qt::Server server;
    Asker asker;
    asker.ask("QORN-DISCOVER 1");
    EXPECT_FALSE(asker.reply(700));
}

TEST(DiscoveryOff, ATakenPortTurnsDiscoveryOff) {
    if (!qt::discoveryPortFree()) GTEST_SKIP() << "UDP port 27701 is taken on this machine; discovery tests need it free";
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(PORT);
    // Holding the port on loopback alone is enough to make the server's own bind fail.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    qt::Server server({"--lan-discovery"});
    EXPECT_TRUE(server.waitConsole("LAN discovery is off"));
    qt::Client client(server.port);
    EXPECT_FALSE(client.hello().empty());  // the TCP side is unaffected
    // Closed only at the end, so the port stays taken for as long as the server runs.
    close(holder);
}

// Rooms 0 to 3 are locked, 4 to 7 have a password and 8 to 11 are open. The list puts open rooms
// first, then those with a password, then locked ones, so the eight sent are 8 to 11 followed by 4
// to 7.
TEST_F(Discovery, TwelveRoomsGiveTheFirstEightOfTheList) {
    // Created locked first and open last, so the list order is not creation order.
    std::vector<qt::Client> hosts;
    for (int i = 0; i < 12; ++i) {
        // The clients are kept in the vector so that their connections, and with them the rooms,
        // last until the reply is checked.
        hosts.emplace_back(server->port);
        qt::Client& host = hosts.back();
        host.hello("host" + std::to_string(i), 27600);
        qt::json create = {{"t", "create"}, {"name", "room " + std::to_string(i)}};
        if (i >= 4 && i < 8) create["pw"] = "secret";
        host.sendLine(create);
        ASSERT_EQ(host.message().value_or(qt::json{})["t"], "joined");
        // One more message follows "joined". It is read off here so that the next one a locking
        // host reads is the lock event.
        host.message();
        if (i < 4) {
            host.sendLine({{"t", "lock"}, {"on", true}});
            ASSERT_EQ(host.message().value_or(qt::json{})["event"], "lock");
        }
    }
    qt::Client lister(server->port);
    lister.hello("lister", 27600);
    lister.sendLine({{"t", "list"}});
    auto list = lister.message();
    ASSERT_TRUE(list);
    const qt::json& all = (*list)["rooms"];
    // The list over TCP holds all twelve rooms, which shows that the limit of eight belongs to the
    // discovery reply alone.
    ASSERT_EQ(all.size(), 12u);
    qt::json first8 = qt::json::array();
    for (size_t i = 0; i < 8; ++i) first8.push_back(all[i]);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(first8[i]["name"], "room " + std::to_string(8 + i));
    for (size_t i = 4; i < 8; ++i) EXPECT_EQ(first8[i]["name"], "room " + std::to_string(i));

    Asker asker;
    asker.ask("QORN-DISCOVER 1");
    // Built from the rooms just listed, so each room must look the same in both answers. The order
    // in which the keys are given here does not matter, as dump sorts them.
    qt::json expected = {{"t", "here"}, {"port", server->port}, {"rooms", first8}};
    EXPECT_EQ(asker.reply().value_or("(none)"), expected.dump());
}

// With --port 0 the system picks the port; the reply gives that one, never 0.
TEST(DiscoveryPortZero, TheReplyGivesThePortActuallyBound) {
    if (!qt::discoveryPortFree()) GTEST_SKIP() << "UDP port 27701 is taken on this machine";
    qt::ServerOptions options;
    // Keeps the harness from adding a port of its own, so the --port 0 below is the one that
    // counts.
    options.withPort = false;
    options.args = {"--port", "0", "--lan-discovery"};
    qt::Server server(options);
    if (server.countConsole("LAN discovery is off") > 0) GTEST_SKIP() << "the server could not bind UDP port 27701";
    std::string console = server.console();
    size_t at = console.find("listening on 0.0.0.0:");
    ASSERT_NE(at, std::string::npos) << console;
    std::string port = console.substr(at + 21, console.find('\n', at) - at - 21);
    ASSERT_NE(port, "0");
    Asker asker;
    asker.ask("QORN-DISCOVER 1");
    // The port is pasted in as text but stands without quotes, so the reply must carry it as a
    // number.
    EXPECT_EQ(asker.reply().value_or("<nothing>"), R"({"port":)" + port + R"(,"rooms":[],"t":"here"})");
}
