// Routes each decoded message by its type; hello, welcome and ping live here.
#pragma once

#include "server/json_name.h"

void dispatchMessage(int index, const json& message);
