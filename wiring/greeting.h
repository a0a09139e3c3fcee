// A peer's greeting: its hello, answered with the welcome.
#pragma once

#include "server/json_name.h"

// A peer says who it is (name, game port); answered with the welcome, which holds the
// room list. A health check by qorn_client is answered the same and prints nothing.
void handleHello(int index, const json& message);
// A second hello is refused before its line is decoded: true when it was.
bool refuseSecondHello(int index);
