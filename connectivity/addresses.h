// What the server records of each peer's addresses, and which address of the host
// each member is told to dial.
#pragma once

#include "server/envelope.h"

struct ClientSlot;
struct Room;

int readLanAddresses(const json& message, int slot);  // returns the new lanCount
void readSteamId(const json& message, int slot);
void addHostAddressView(json& message, int room, int receiver);

// "127.x", "localhost" or "::1": a host that runs on the server's own machine.
bool isLoopbackName(const char* address);

// The view itself, from the records alone. host is null when the room has no member;
// receiverIsHost tells the host's own messages apart (the records may be copies).
// localAddress is the address on this machine that the receiver's connection reached,
// or empty when it cannot be told; it is read only for a loopback host.
void addHostAddressKeys(json& message, const Room& room, const ClientSlot* host,
                        const ClientSlot& receiver, bool receiverIsHost,
                        const char* localAddress);
