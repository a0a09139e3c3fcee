/*
 * Takes in the LAN addresses and Steam id that a peer reports, and works out which address of a
 * room's host another member is told to dial. The readers check untrusted JSON and write the
 * accepted values into the peer's netPeers record. Later addHostAddressView looks up the room,
 * host and receiver by index and hands their records to addHostAddressKeys, which chooses the
 * address from its arguments alone and writes the keys into the outgoing message.
 */
#include "connectivity/addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "connectivity/net_peers.h"
#include "rooms/room_table.h"
#include "server/envelope.h"
#include "server/slots.h"
#include "server/text.h"

bool isPrivateIpv4(uint32_t address) {
    return (address & 0xFF000000u) == 0x0A000000u ||  // 10.0.0.0/8
           (address & 0xFFF00000u) == 0xAC100000u ||  // 172.16.0.0/12
           (address & 0xFFFF0000u) == 0xC0A80000u ||  // 192.168.0.0/16
           (address & 0xFFFF0000u) == 0xA9FE0000u;    // 169.254.0.0/16
}

// Twenty digits are enough for any unsigned 64-bit number, but the value itself is not
// range-checked.
bool isSteamDigits(const std::string& text) {
    if (text.empty() || text.size() > 20) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Entries that fail a check are skipped without using up a place. Slots past the returned count
// keep their older text, so only the count tells which are valid.
int readLanAddresses(const json& message, int index) {
    NetPeer& peer = netPeers[index];
    int count = 0;
    auto it = message.is_object() ? message.find("lan") : message.end();
    if (it == message.end() || !it->is_array()) return 0;
    for (const json& element : *it) {
        if (count == MAX_LAN) break;
        if (!element.is_string()) continue;
        const std::string& text = element.get_ref<const std::string&>();
        if (text.size() > 15) continue;
        in_addr parsed{};
        if (inet_pton(AF_INET, text.c_str(), &parsed) != 1 || !isPrivateIpv4(ntohl(parsed.s_addr))) continue;
        copyToFixed(peer.lan[count], sizeof peer.lan[count], text.c_str());
        ++count;
    }
    return count;
}

// A missing or malformed id clears the stored one, so an empty string means no Steam id.
void readSteamId(const json& message, int index) {
    NetPeer& peer = netPeers[index];
    std::string steam = stringMember(message, "steam");
    if (isSteamDigits(steam)) {
        copyToFixed(peer.steamId, sizeof peer.steamId, steam);
    } else {
        peer.steamId[0] = '\0';
    }
}

// "127.x", "localhost" or "::1": a host that runs on the server's own machine.
static bool isLoopbackName(const char* address) {
    return strncmp(address, "127.", 4) == 0 || strcmp(address, "localhost") == 0 ||
           strcmp(address, "::1") == 0;
}

// The parts before the last '.' agree: for dotted quads, the same /24.
static bool sameSubnet(const char* a, const char* b) {
    const char* dotA = strrchr(a, '.');
    const char* dotB = strrchr(b, '.');
    if (!dotA || !dotB || dotA - a != dotB - b) return false;
    return memcmp(a, b, size_t(dotA - a)) == 0;
}

void addHostAddressKeys(json& message, const Room& room, const ClientSlot* host, const NetPeer* hostNet,
                        const ClientSlot& receiver, const NetPeer& receiverNet, bool receiverIsHost,
                        const char* localAddress) {
    const char* hostAddr = room.hostAddr;
    if (hostAddr[0] != '\0' && isLoopbackName(hostAddr)) {
        // The host shares the server's machine: the receiver can reach it wherever it
        // reached the server, unless that too was over loopback.
        bool usable = localAddress[0] != '\0' && strncmp(localAddress, "127.", 4) != 0;
        message["addr"] = usable ? localAddress : hostAddr;
    } else {
        // Behind the host's own public address the public address may not loop back
        // (no NAT hairpinning), so a LAN address of the host comes first.
        bool samePublic = room.hostLanCount >= 1 && host && !receiverIsHost &&
                          receiver.address[0] != '\0' &&
                          strcmp(receiver.address, host->address) == 0;
        if (!samePublic) {
            message["addr"] = hostAddr;
        } else {
            int hostLanCount = room.hostLanCount < MAX_LAN ? room.hostLanCount : MAX_LAN;
            int receiverLanCount = receiverNet.lanCount < MAX_LAN ? receiverNet.lanCount : MAX_LAN;
            int chosen = 0;
            bool found = false;
            for (int p = 0; p < receiverLanCount && !found; ++p) {
                for (int q = 0; q < hostLanCount && !found; ++q) {
                    if (sameSubnet(receiverNet.lan[p], room.hostLan[q])) {
                        chosen = q;
                        found = true;
                    }
                }
            }
            message["addr"] = room.hostLan[chosen];
            json alts = json::array();
            for (int q = 0; q < hostLanCount; ++q)
                if (q != chosen) alts.push_back(room.hostLan[q]);
            alts.push_back(hostAddr);
            message["alts"] = alts;
        }
    }
    // Added whichever address was chosen above; hreach is sent only together with hsteam.
    if (host && hostNet && hostNet->steamId[0] != '\0') {
        message["hsteam"] = hostNet->steamId;
        message["hreach"] = int(hostNet->reachState);
    }
    if (room.transport != TRANSPORT_NONE) message["tr"] = transportText(room.transport);
}

// Dotted text of the local end of the connection, or empty when it is not IPv4.
static std::string localAddressOf(int fd) {
    // A non-IPv4 address may be cut to fit this structure, but the family is still readable, so
    // the check below rejects it.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return {};
    if (local.sin_family != AF_INET) return {};
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return {};
    return text;
}

// A negative host index gives null for both host records, which addHostAddressKeys tests before
// using them.
void addHostAddressView(json& message, int room, int receiver) {
    const Room& r = rooms[room];
    int hostIndex = roomHost(r);
    const ClientSlot* host = hostIndex >= 0 ? &slots[hostIndex] : nullptr;
    const NetPeer* hostNet = hostIndex >= 0 ? &netPeers[hostIndex] : nullptr;
    // Only a loopback host needs the local address; skip the call otherwise.
    std::string local;
    if (r.hostAddr[0] != '\0' && isLoopbackName(r.hostAddr)) local = localAddressOf(slots[receiver].fd);
    addHostAddressKeys(message, r, host, hostNet, slots[receiver], netPeers[receiver], receiver == hostIndex,
                       local.c_str());
}
