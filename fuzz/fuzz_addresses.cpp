// The readers of what a peer says about its addresses: "lan" (private IPv4 addresses)
// and "steam" (a Steam id). The input is taken as a JSON message when it parses as
// one; otherwise its lines become the "lan" array and the whole text the "steam" id,
// so that raw bytes reach the checks too.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "connectivity/addresses.h"
#include "connectivity/net_peers.h"
#include "server/envelope.h"
#include "server/slots.h"

namespace {

[[noreturn]] void fail(const char* what, const char* detail) {
    fprintf(stderr, "address readers: %s: %.100s\n", what, detail);
    abort();
}

bool privateAddress(const char* text) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text, &parsed) != 1) return false;
    uint32_t a = ntohl(parsed.s_addr);
    uint32_t first = a >> 24, second = (a >> 16) & 0xFF;
    return first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168) ||
           (first == 169 && second == 254);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded()) {
        json lan = json::array();
        size_t start = 0;
        for (size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1)
            lan.push_back(text.substr(start, at - start));
        lan.push_back(text.substr(start));
        message = {{"lan", lan}, {"steam", text}};
    }

    NetPeer& peer = netPeers[0];
    resetNetPeer(0);
    // Stale entries from an earlier reading must not matter: fill them with junk.
    memset(peer.lan, 'z', sizeof peer.lan);
    for (auto& entry : peer.lan) entry[sizeof entry - 1] = '\0';
    memset(peer.steamId, '7', sizeof peer.steamId - 1);

    int count = readLanAddresses(message, 0);
    if (count < 0 || count > MAX_LAN) fail("count out of range", std::to_string(count).c_str());
    for (int i = 0; i < count; ++i) {
        const char* entry = peer.lan[i];
        if (!memchr(entry, '\0', sizeof peer.lan[i])) fail("entry not terminated", "");
        if (strlen(entry) > 15) fail("entry longer than 15 bytes", entry);
        if (!privateAddress(entry)) fail("entry is not a private IPv4 address", entry);
    }
    // Nothing is taken from a message whose "lan" is not an array.
    if (!(message.is_object() && message.contains("lan") && message["lan"].is_array()) && count != 0)
        fail("addresses read from a missing lan", "");

    readSteamId(message, 0);
    size_t length = strnlen(peer.steamId, sizeof peer.steamId);
    if (length >= sizeof peer.steamId) fail("steam id not terminated", "");
    if (length > 20) fail("steam id longer than 20 digits", peer.steamId);
    for (size_t i = 0; i < length; ++i) {
        if (peer.steamId[i] < '0' || peer.steamId[i] > '9') fail("steam id with a non-digit", peer.steamId);
    }
    // A valid id is kept exactly.
    std::string given = stringMember(message, "steam");
    bool valid = !given.empty() && given.size() <= 20 && given.find_first_not_of("0123456789") == std::string::npos;
    if (valid && given != peer.steamId) fail("valid steam id not kept exactly", given.c_str());
    if (!valid && length != 0) fail("invalid steam id not emptied", peer.steamId);
    resetNetPeer(0);
    return 0;
}
