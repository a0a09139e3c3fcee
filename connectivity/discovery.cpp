#include "connectivity/discovery.h"

// Placeholder until discovery lands.
void prepareDiscovery() {}
void answerDiscovery() {}
