// The peer address readers and the host address view, over records built in place.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectivity/addresses.h"
#include "connectivity/net_peers.h"
#include "rooms/room_table.h"
#include "server/envelope.h"
#include "server/slots.h"
#include "server/text.h"

namespace {

// One message and the addresses that must remain in the peer's LAN fields, in the order they were
// sent.
struct LanCase {
    const char* message;
    std::vector<std::string> stored;
};

const LanCase LAN_CASES[] = {
    {R"({"lan":["10.0.0.1","10.0.0.2","10.0.0.3","10.0.0.4","10.0.0.5","10.0.0.6"]})",
     {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}},
    {R"({"lan":["8.8.8.8","localhost","10.1.2.3"]})", {"10.1.2.3"}},
    {R"({"lan":"10.0.0.1"})", {}},
    {R"({"lan":{"a":"10.0.0.1"}})", {}},
    {R"({})", {}},
    {R"({"lan":["127.0.0.1","172.15.0.1","172.16.0.1","172.31.255.255","172.32.0.1"]})",
     {"172.16.0.1", "172.31.255.255"}},
    {R"({"lan":["169.254.1.1",10,null,["10.0.0.1"],"192.168.0.1"]})", {"169.254.1.1", "192.168.0.1"}},
    // Strict dotted form only, at most 15 bytes.
    {R"({"lan":["010.0.0.1","10.0.0.1 ","10.0.0","10.0.0.256","0x0a.0.0.1","192.168.100.1000","192.168.100.100"]})",
     {"192.168.100.100"}},
    // Skipped elements do not count towards the four.
    {R"({"lan":["1.1.1.1","2.2.2.2","3.3.3.3","4.4.4.4","10.0.0.9"]})", {"10.0.0.9"}},
};

}  // namespace

TEST(Addresses, ReadLanAddresses) {
    for (const LanCase& c : LAN_CASES) {
        SCOPED_TRACE(c.message);
        // All rows share peer 0, so its slot is reset before each one.
        resetSlot(slots[0]);
        copyToFixed(netPeers[0].lan[0], 16, "192.168.9.9");  // replaced, or stale past the count
        int count = readLanAddresses(nlohmann::json::parse(c.message), 0);
        // Fatal on purpose: the loop below indexes the expected list with count, and a larger
        // count would read past its end.
        ASSERT_EQ(count, int(c.stored.size()));
        for (int i = 0; i < count; ++i) EXPECT_STREQ(netPeers[0].lan[i], c.stored[size_t(i)].c_str());
    }
}

// The id must be a JSON string of digits only. Twenty digits are stored and twenty-one are
// refused; a number, a leading space or a trailing letter is refused as well.
TEST(Addresses, ReadSteamId) {
    const struct {
        const char* message;
        const char* stored;
    } cases[] = {
        {R"({"steam":"76561197960287930"})", "76561197960287930"},
        {R"({"steam":"12345678901234567890"})", "12345678901234567890"},
        {R"({"steam":"123456789012345678901"})", ""},
        {R"({"steam":"7656119796028793a"})", ""},
        {R"({"steam":" 765"})", ""},
        {R"({"steam":76561197960287930})", ""},
        {R"({"steam":""})", ""},
        {R"({})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The field starts with an old value, so the rows expecting "" show that a missing or
        // refused id clears it and does not merely leave it alone.
        copyToFixed(netPeers[0].steamId, sizeof netPeers[0].steamId, "999");
        readSteamId(nlohmann::json::parse(c.message), 0);
        EXPECT_STREQ(netPeers[0].steamId, c.stored);
    }
}

namespace {

// One room, its host and one receiver, with the exact address keys that receiver must be sent.
struct ViewCase {
    const char* what;
    const char* hostAddr;                // the room's address for joiners
    std::vector<const char*> hostLan;    // copied into the room at creation
    const char* hostAddress;             // the host's connection address
    const char* receiverAddress;         // the receiver's connection address
    std::vector<const char*> receiverLan;
    bool receiverIsHost;
    const char* localAddress;            // where the receiver reached this machine
    const char* expected;                // the keys added, as one object
};

const ViewCase VIEW_CASES[] = {
    {"same public address, subnet match", "198.51.100.20", {"10.0.0.5", "192.168.1.4"}, "198.51.100.9",
     "198.51.100.9", {"192.168.1.7"}, false, "", R"({"addr":"192.168.1.4","alts":["10.0.0.5","198.51.100.20"]})"},
    {"same public address, receiver without LAN", "198.51.100.20", {"10.0.0.5", "192.168.1.4"}, "198.51.100.9",
     "198.51.100.9", {}, false, "", R"({"addr":"10.0.0.5","alts":["192.168.1.4","198.51.100.20"]})"},
    {"same public address, no subnet shared", "198.51.100.20", {"10.0.0.5", "192.168.1.4"}, "198.51.100.9",
     "198.51.100.9", {"192.168.10.7", "172.16.0.2"}, false, "", R"({"addr":"10.0.0.5","alts":["192.168.1.4","198.51.100.20"]})"},
    {"second receiver entry decides", "198.51.100.20", {"10.0.0.5", "192.168.1.4", "172.16.3.3"}, "198.51.100.9",
     "198.51.100.9", {"172.20.0.2", "192.168.1.9", "10.0.0.7"}, false, "",
     R"({"addr":"192.168.1.4","alts":["10.0.0.5","172.16.3.3","198.51.100.20"]})"},
    {"different public address", "198.51.100.20", {"10.0.0.5", "192.168.1.4"}, "198.51.100.9",
     "203.0.113.50", {"192.168.1.7"}, false, "", R"({"addr":"198.51.100.20"})"},
    {"host reported no LAN", "198.51.100.20", {}, "198.51.100.9", "198.51.100.9", {"192.168.1.7"}, false, "",
     R"({"addr":"198.51.100.20"})"},
    {"the host itself", "198.51.100.20", {"10.0.0.5"}, "198.51.100.9", "198.51.100.9", {"10.0.0.5"}, true, "",
     R"({"addr":"198.51.100.20"})"},
    {"both connection addresses empty", "198.51.100.20", {"10.0.0.5"}, "", "", {}, false, "",
     R"({"addr":"198.51.100.20"})"},
    {"loopback host, joiner reached a LAN address", "127.0.0.1", {"10.0.0.5"}, "127.0.0.1", "192.168.1.50", {}, false,
     "192.168.1.2", R"({"addr":"192.168.1.2"})"},
    {"loopback host, joiner over loopback", "127.0.0.1", {"10.0.0.5"}, "127.0.0.1", "127.0.0.1", {"10.0.0.7"}, false,
     "127.0.0.1", R"({"addr":"127.0.0.1"})"},
    {"loopback host, local address unknown", "127.0.0.1", {}, "127.0.0.1", "192.168.1.50", {}, false, "",
     R"({"addr":"127.0.0.1"})"},
    {"localhost host", "localhost", {}, "127.0.0.1", "203.0.113.50", {}, false, "198.51.100.1",
     R"({"addr":"198.51.100.1"})"},
    {"::1 host", "::1", {}, "127.0.0.1", "203.0.113.50", {}, false, "198.51.100.1", R"({"addr":"198.51.100.1"})"},
    {"loopback host seen by itself", "127.0.0.5", {}, "127.0.0.1", "127.0.0.1", {}, true, "10.0.0.1",
     R"({"addr":"10.0.0.1"})"},
    {"127 without its dot is no loopback name", "1270.0.0.1", {}, "1.2.3.4", "5.6.7.8", {}, false, "10.0.0.1",
     R"({"addr":"1270.0.0.1"})"},
};

// Writes the entries only; the caller sets the matching count. The array must have at least as
// many rows as there are entries, and each address must fit in 16 bytes with its terminator.
void fillLan(char (*lan)[16], const std::vector<const char*>& entries) {
    for (size_t i = 0; i < entries.size(); ++i) copyToFixed(lan[i], 16, entries[i]);
}

}  // namespace

TEST(Addresses, HostAddressView) {
    for (const ViewCase& c : VIEW_CASES) {
        SCOPED_TRACE(c.what);
        Room room{};
        copyToFixed(room.hostAddr, sizeof room.hostAddr, c.hostAddr);
        fillLan(room.hostLan, c.hostLan);
        room.hostLanCount = int32_t(c.hostLan.size());
        room.playerCount = 2;
        ClientSlot host, receiver;
        NetPeer hostNet, receiverNet;
        copyToFixed(host.address, sizeof host.address, c.hostAddress);
        copyToFixed(receiver.address, sizeof receiver.address, c.receiverAddress);
        fillLan(receiverNet.lan, c.receiverLan);
        receiverNet.lanCount = int32_t(c.receiverLan.size());
        nlohmann::json message = nlohmann::json::object();
        // For a row where the receiver is the host, the host's own records are passed in both
        // roles, so the separate receiver records filled above are not used.
        addHostAddressKeys(message, room, &host, &hostNet, c.receiverIsHost ? host : receiver,
                           c.receiverIsHost ? hostNet : receiverNet, c.receiverIsHost, c.localAddress);
        // Comparing the whole object also proves that no extra key was added, such as an "alts"
        // where only "addr" belongs.
        EXPECT_EQ(message.dump(), c.expected);
    }
}

// Three calls on one relay room: a host with a Steam id, no host at all, and a host whose Steam id
// is empty.
TEST(Addresses, SteamAndTransportKeys) {
    Room room{};
    copyToFixed(room.hostAddr, sizeof room.hostAddr, "198.51.100.20");
    room.transport = TRANSPORT_RELAY;
    room.playerCount = 1;
    ClientSlot host, receiver;
    NetPeer hostNet, receiverNet;
    copyToFixed(hostNet.steamId, sizeof hostNet.steamId, "76561197960287930");
    hostNet.reachState = REACH_CLOSED;
    nlohmann::json message = nlohmann::json::object();
    addHostAddressKeys(message, room, &host, &hostNet, receiver, receiverNet, false, "");
    // Both connection addresses are empty here, so no LAN choice interferes. REACH_CLOSED goes out
    // as the number 2.
    EXPECT_EQ(message.dump(), R"({"addr":"198.51.100.20","hreach":2,"hsteam":"76561197960287930","tr":"relay"})");

    // No member, no host: nothing about its Steam id.
    nlohmann::json empty = nlohmann::json::object();
    addHostAddressKeys(empty, room, nullptr, nullptr, receiver, receiverNet, false, "");
    EXPECT_EQ(empty.dump(), R"({"addr":"198.51.100.20","tr":"relay"})");

    // The reach state is still REACH_CLOSED, yet "hreach" disappears together with "hsteam": it is
    // sent only beside a Steam id.
    hostNet.steamId[0] = '\0';
    nlohmann::json noSteam = nlohmann::json::object();
    addHostAddressKeys(noSteam, room, &host, &hostNet, receiver, receiverNet, false, "");
    EXPECT_EQ(noSteam.dump(), R"({"addr":"198.51.100.20","tr":"relay"})");
}
