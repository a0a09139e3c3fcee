// Start-up with --lan-discovery when the discovery port is already taken.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/harness.h"

TEST(StartupDiscovery, TakenUdpPortTurnsDiscoveryOffAndTheServerRuns) {
    int blocker = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(27701);
    if (bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(blocker);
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
    close(blocker);
}
