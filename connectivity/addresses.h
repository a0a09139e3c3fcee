// What the server records of each peer's addresses, and which address of the host
// each member is told to dial.
#pragma once

#include "server/envelope.h"

int readLanAddresses(const json& message, int slot);  // returns the new lanCount
void readSteamId(const json& message, int slot);
void addHostAddressView(json& message, int room, int receiver);
