// Counting a message by its type with the module that answers it: the core, a
// feature, or as other. countErrorSent (server/hooks.h) does the same for codes.
#pragma once

#include <string_view>

void countMessage(std::string_view type);
