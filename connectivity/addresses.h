// What the server records of each peer's addresses, and which address of the host
// each member is told to dial.
#pragma once

#include "server/json_name.h"

struct ClientSlot;
struct NetPeer;
struct Room;

int readLanAddresses(const json& message, int index);  // returns the new lanCount
void readSteamId(const json& message, int index);

// 10/8, 172.16/12, 192.168/16 and the link-local 169.254/16; host byte order.
bool isPrivateIpv4(uint32_t address);
// A Steam id as peers send it: 1 to 20 ASCII digits.
bool isSteamDigits(const std::string& text);
void addHostAddressView(json& message, int room, int receiver);

// The view itself, from the records alone. host is null when the room has no member;
// receiverIsHost tells the host's own messages apart (the records may be copies).
// localAddress is the address on this machine that the receiver's connection reached,
// or empty when it cannot be told; it is read only for a loopback host.
// Each end is its slot and what connectivity keeps for it (connectivity/net_peers.h);
// hostNet is null with host.
void addHostAddressKeys(json& message, const Room& room, const ClientSlot* host, const NetPeer* hostNet,
                        const ClientSlot& receiver, const NetPeer& receiverNet, bool receiverIsHost,
                        const char* localAddress);
