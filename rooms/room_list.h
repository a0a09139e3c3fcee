// The room list (open, then password, then locked rooms) and the relay figures.
#pragma once

#include "server/json_name.h"

json buildRoomList();
void addRelayStats(json& message);
void sendRoomList(int slot);
