// The settings judged beyond their reading: what --check reports, and what ends a
// start with status 2 before anything is opened. The numbers and the metrics address
// are judged as they are read (server/config.cpp); these checks look at the paths.
// Nothing here creates, opens for writing or binds anything.
#pragma once

#include <string>

#include "server/config.h"

// One fault line per failed check, "" when every check passes. `everything` adds the
// checks that a start survives (it runs on and reports them, or fails later), which
// --check still names: a log folder that cannot be made or written, a ban file that
// cannot be read.
std::string settingFaults(const ServerConfig& settings, bool everything);
