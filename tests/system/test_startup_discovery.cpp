// Start-up with --lan-discovery when the discovery port is already taken, and the
// interfaces read again at a reload.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <signal.h>
#include <unistd.h>

#include "tests/support/harness.h"

// Starts a real server with LAN discovery asked for and judges it by its console lines and by
// clients that still get answers. One test holds the discovery port before the server starts and
// expects discovery to be dropped, not the start; the other needs that port free, signals a reload
// and compares the reported network count with its own. Both skip when the port cannot be had.
TEST(StartupDiscovery, TakenUdpPortTurnsDiscoveryOffAndTheServerRuns) {
    int blocker = qt::bindDiscoveryPort();
    if (blocker < 0) {
        GTEST_SKIP() << "UDP port 27701 is in use on this machine; cannot stage the taken-port case";
    }
    {
        // The inner block destroys the client and server before the blocker is closed, so the port
        // stays taken for the server object's whole life.
        qt::ServerOptions options;
        options.args = {"--lan-discovery"};
        qt::Server server(options);
        EXPECT_TRUE(server.waitConsole("LAN discovery is off: UDP port 27701 is taken (error 98)"));
        qt::Client client(server.port);
        EXPECT_FALSE(client.hello().empty());
    }
    close(blocker);
}

// SIGHUP reads the machine's interfaces again, as the start did, and says how many
// local networks it found.
TEST(StartupDiscovery, SighupReadsTheInterfacesAgain) {
    qt::ServerOptions options;
    options.args = {"--lan-discovery"};
    qt::Server server(options);
    if (server.countConsole("LAN discovery is off") > 0) GTEST_SKIP() << "UDP port 27701 is in use on this machine";
    int networks = 0;
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    // An interface counts when it has an IPv4 address and a non-zero netmask; one with two such
    // addresses counts twice.
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next)
        networks += it->ifa_addr && it->ifa_netmask && it->ifa_addr->sa_family == AF_INET &&
                    reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr != 0;
    freeifaddrs(list);
    // Connected before the signal, so the later ping shows that this connection outlives the
    // reload.
    qt::Client client(server.port);
    ASSERT_FALSE(client.hello().empty());
    kill(server.pid, SIGHUP);
    // The expected count stops at 64: 70 matching addresses still expect "64 local network(s)".
    EXPECT_TRUE(server.waitConsole("reloaded: 0 ban(s) in force (not kept: no --bans-file), " +
                                   std::to_string(networks < 64 ? networks : 64) + " local network(s)\n"))
        << server.console();
    client.sendLine({{"t", "ping"}});
    EXPECT_EQ(client.line().value_or("<nothing>"), R"({"t":"pong"})");
    EXPECT_EQ(server.stop(), 0);
}
