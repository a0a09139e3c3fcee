// The room list (open, then password, then locked rooms) and the relay figures.
//
// The list is the largest message the server writes (about 34 KB with 64 rooms) and
// the same for every asker, so its bytes are kept: each request compares what the
// list shows (about 6 KB of fixed fields) with what it showed when last written, and
// serialises again only after a change. Comparing the inputs rather than being told
// of changes means no path that touches a room or a host's name can leave it stale.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/json_name.h"

json buildRoomList();
void addRelayStats(json& message);
void sendRoomList(int index);

// ---- the kept bytes, each valid until the next call that may refresh them ----
// The array of entries, as buildRoomList gives it, serialised.
std::string_view roomListText();
// The relay statistics object, serialised.
std::string_view relayStatsText();
// The reply to "list", line feed included.
std::string_view roomListLine();
// The reply to "leave" (the list without the relay figures), line feed included.
std::string_view roomsAfterLeaveLine();
// Changes whenever the kept bytes were serialised again: other messages built from
// them (the discovery reply) keep their own bytes while it stays the same.
uint64_t roomListVersion();
