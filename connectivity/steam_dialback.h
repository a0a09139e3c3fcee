// The Steam reverse dial: a joiner that cannot reach its host asks, through the
// server, that the host dial it back over Steam ({"t":"relay","k":"steamrev"}).
#pragma once

#include "server/json_name.h"

constexpr int MAX_STEAMREV_PER_CONNECTION = 40;  // requests forwarded per connection

// Passes a joiner's request on to its room's host; anything else is dropped silently.
void forwardSteamDialBack(int index, const json& message);
