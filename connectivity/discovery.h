// LAN discovery: answers "QORN-DISCOVER 1" datagrams with the port and first rooms.
#pragma once

void prepareDiscovery();  // start-up, once the discovery socket is open
void answerDiscovery();
