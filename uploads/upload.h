// Log uploads: starting them within the limits, chunks, abandoning them.
#pragma once

#include <cstdint>

#include "server/envelope.h"

void beginUpload(int slot, const json& message);
void acceptChunk(int slot, const json& message);
void abandonUpload(int slot, const char* reason);
void checkStalledUploads(uint64_t now);
