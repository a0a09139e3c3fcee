// LAN discovery: answers "QORN-DISCOVER 1" datagrams with the port and first rooms,
// but only to senders on a local network, so the server cannot be used to reflect
// its (much larger) reply at a forged source address.
#pragma once

#include <cstdint>

constexpr int MAX_LOCAL_SUBNETS = 64;
constexpr int DISCOVERY_ROOMS = 8;
constexpr int DISCOVERY_BUFFER = 64;

// One of the machine's IPv4 interfaces, host byte order.
struct LocalSubnet {
    uint32_t address;  // the interface's address
    uint32_t mask;     // its netmask, never 0
};

struct DiscoveryState {
    LocalSubnet subnets[MAX_LOCAL_SUBNETS];
    int subnetCount = 0;
};
extern DiscoveryState discovery;

void prepareDiscovery();  // start-up, once the discovery socket is open
void answerDiscovery();

// True for loopback, private and link-local senders, and for senders inside the
// subnet of one of the given interfaces. Addresses in host byte order.
bool discoverySenderIsLocal(uint32_t sender, const LocalSubnet* subnets, int count);
// True when the datagram begins with the request text.
bool isDiscoveryRequest(const char* bytes, long length);
