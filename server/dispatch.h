// Routes each decoded message by its type; hello, welcome and ping live here.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/json_name.h"
#include "server/line_scan.h"

void dispatchMessage(int index, const json& message);
// The same for a line that scanLine has passed: the document is built only for the
// handlers that read more than the type, so ping, chunks and the gate's refusals
// decode nothing. Returns the bytes of room list the reply carried (hello, list and
// leave send it), which the line's weight includes, or CHUNK_TAKEN for a chunk that
// the connection's upload took.
constexpr size_t CHUNK_TAKEN = SIZE_MAX;
size_t dispatchLine(int index, std::string_view text, const LineScan& scan);
