// Start-up and orderly shutdown of the process.
#pragma once

#include <string>

int serverMain(int argc, char** argv);

// SIGHUP's work, run by the loop between turns: reads the ban file and the machine's
// interfaces again and prints one line, "reloaded: ...", of what it found. Returns what
// it could not do, for the service status; empty when it did it all.
std::string reloadServer();
