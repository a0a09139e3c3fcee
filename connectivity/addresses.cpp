#include "connectivity/addresses.h"

// Placeholder until the rooms work lands.
int readLanAddresses(const json&, int) { return 0; }
void readSteamId(const json&, int) {}
void addHostAddressView(json&, int, int) {}
