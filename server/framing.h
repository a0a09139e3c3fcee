// A connection's input, from bytes to handlers: one receive, framing into lines,
// decoding each line as one JSON object, and handing it to the dispatcher.
#pragma once

#include <string_view>

#include "server/envelope.h"

constexpr int RECV_CHUNK = 2048;

// One receive on a connection that speaks lines (or a waiting pipe end, whose bytes
// are dropped), then every line that is complete, in order.
void readConnection(int index);
// Handles the lines held while the peer's replies waited, once they have gone.
void resumeLines(int index);
// Trims, decodes and dispatches one received line.
void processLine(int index, std::string_view text);
// The line without its trailing carriage returns and spaces.
std::string_view trimLine(std::string_view text);
// Decodes a trimmed line: true and the object when the whole line is one JSON object.
bool decodeLine(std::string_view text, json& message);
