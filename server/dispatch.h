// Routes each decoded message by its type; hello, welcome and ping live here.
#pragma once

#include "server/json_name.h"

void dispatchMessage(int index, const json& message);
void handleHello(int index, const json& message);
void sendWelcome(int index);
