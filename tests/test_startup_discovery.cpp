// Start-up with --lan-discovery when the discovery port is already taken.
#include <gtest/gtest.h>

#include <unistd.h>

#include "tests/support/harness.h"

// The test takes the UDP port itself, so the server's own attempt must fail; error 98 is "address
// already in use" on Linux.
TEST(StartupDiscovery, TakenUdpPortTurnsDiscoveryOffAndTheServerRuns) {
    int blocker = qt::bindDiscoveryPort();
    if (blocker < 0) {
        GTEST_SKIP() << "UDP port 27701 is in use on this machine; cannot stage the taken-port case";
    }
    {
        qt::ServerOptions options;
        options.args = {"--lan-discovery"};
        qt::Server server(options);
        EXPECT_TRUE(server.waitConsole("LAN discovery is off: UDP port 27701 is taken (error 98)"));
        qt::Client client(server.port);
        EXPECT_FALSE(client.hello().empty());
    }
    // Released after the block, so the port stays taken for the server's whole life.
    close(blocker);
}
