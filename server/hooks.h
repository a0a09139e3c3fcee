// Every call the core makes outward, in one place. The loop and the wire (server/)
// know nothing of rooms, relays, uploads or bans: where they need them they call one
// of these, and the wiring (wiring/) defines it by calling into the features and the
// operator's tools. A new up-call from the core is declared here first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/line_scan.h"

// ---- a line (server/framing.cpp calls; wiring/dispatch.cpp defines) ----------------

// Returned for a chunk that the connection's upload took: it weighs a fixed part.
constexpr size_t CHUNK_TAKEN = SIZE_MAX;
// Routes a line that scanLine has passed by its type: the document is built only for
// the handlers that read more than the type, so ping, chunks and the gate's refusals
// decode nothing. Returns the bytes of room list the reply carried (hello, list and
// leave send it), which the line's weight includes, or CHUNK_TAKEN.
size_t dispatchLine(int index, std::string_view text, const LineScan& scan);
