// LAN discovery. The reply is many times larger than the request and UDP source
// addresses can be forged, so only senders that are plainly on a local network are
// answered; everything else is consumed and dropped like a wrong request.
#include "connectivity/discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "connectivity/addresses.h"
#include "connectivity/connectivity_metrics.h"
#include "connectivity/connectivity_snapshot.h"
#include "rooms/room_list.h"
#include "server/config.h"
#include "server/envelope.h"

static const char DISCOVERY_REQUEST[] = "QORN-DISCOVER 1";  // what every request begins with
constexpr size_t DISCOVERY_REQUEST_LENGTH = sizeof DISCOVERY_REQUEST - 1;

DiscoveryState discovery;

bool discoverySenderIsLocal(uint32_t sender, const LocalSubnet* subnets, int count) {
    if ((sender >> 24) == 127 || isPrivateIpv4(sender)) return true;  // loopback, private, link-local
    // A LAN numbered from public space is still a LAN when it is our own subnet.
    for (int i = 0; i < count; ++i) {
        if (subnets[i].mask == 0) continue;  // "everything" is not a local network
        if ((sender & subnets[i].mask) == (subnets[i].address & subnets[i].mask)) return true;
    }
    return false;
}

bool isDiscoveryRequest(const char* bytes, long length) {
    return length >= long(DISCOVERY_REQUEST_LENGTH) &&
           memcmp(bytes, DISCOVERY_REQUEST, DISCOVERY_REQUEST_LENGTH) == 0;
}

// Read once at start-up: a LAN that comes up later is still answered when it uses
// private addresses, which is the usual case.
void prepareDiscovery() {
    discovery.subnetCount = 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    for (ifaddrs* it = list; it != nullptr && discovery.subnetCount < MAX_LOCAL_SUBNETS; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr) continue;
        if (it->ifa_addr->sa_family != AF_INET) continue;
        uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
        uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
        if (mask == 0) continue;
        discovery.subnets[discovery.subnetCount++] = LocalSubnet{address, mask};
    }
    freeifaddrs(list);
}

void answerDiscovery() {
    char buffer[DISCOVERY_BUFFER] = {};
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    // The rest of a longer datagram is discarded by the receive.
    ssize_t received = recvfrom(process.discoverySocket, buffer, sizeof buffer - 1, 0,
                                reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (received < 0) return;
    bool answered = isDiscoveryRequest(buffer, received) && sender.sin_family == AF_INET &&
                    discoverySenderIsLocal(ntohl(sender.sin_addr.s_addr), discovery.subnets, discovery.subnetCount);
    ++(answered ? connectivityMetrics.discoveryAnswered : connectivityMetrics.discoveryIgnored);
    if (!answered) return;

    // The same for every sender: built again only when the room list changed.
    static std::string bytes;
    static uint64_t builtFrom = 0;
    static int builtForPort = -1;
    uint64_t version = roomListVersion();
    if (version != builtFrom || builtForPort != int(process.listeningPort)) {
        json list = buildRoomList();
        json roomsArray = json::array();
        for (const json& entry : list) {
            if (roomsArray.size() >= DISCOVERY_ROOMS) break;
            roomsArray.push_back(entry);
        }
        json reply = {{"t", "here"}, {"port", process.listeningPort}, {"rooms", std::move(roomsArray)}};
        bytes = serialize(reply);
        builtFrom = version;
        builtForPort = int(process.listeningPort);
    }
    sendto(process.discoverySocket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sender),
           sizeof sender);
}

// ---- the snapshot ----------------------------------------------------------------------
// The local subnets are the machine's, not the process's: read again as at start-up.
// Read whether or not the discovery socket came along (it is the core's): without it
// they are never looked at. The reply's kept bytes are built again on the first request.

void saveDiscovery(SnapshotWriter&) {}
void stageDiscovery(SnapshotReader&) {}

void commitDiscovery() { prepareDiscovery(); }

void discardDiscovery() {}
