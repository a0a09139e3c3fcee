// Routes each line by its type (dispatchLine, one of the core's hooks); hello,
// welcome and ping live here.
#pragma once

#include "server/hooks.h"
#include "server/json_name.h"

// The same routing for a document already decoded: the in-process tests send through
// it, among others documents that no line could carry (a name that is not UTF-8).
void dispatchMessage(int index, const json& message);
