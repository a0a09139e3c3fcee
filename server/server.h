// Start-up and orderly shutdown of the process.
#pragma once

#include <string>

int serverMain(int argc, char** argv);
std::string openListener();  // empty on success, else the failure text
void openDiscoverySocket();
void requestStop(int signal);
void shutdownServer();
