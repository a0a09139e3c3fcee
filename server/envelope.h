// The wire envelope: one compact JSON object per line, the two writers, and the
// typed readers that never fail on what a peer sends. Messages pass by reference
// only, so the JSON library's templates are compiled by the files that build or read
// objects (they include <nlohmann/json.hpp>), not by every file that sends one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/json_name.h"

// Compact, keys sorted, raw UTF-8, invalid bytes as U+FFFD.
std::string serialize(const json& message);

// Writes the message and a line feed to slot `index` without waiting: what the
// socket does not take now is queued whole behind earlier output. A failed socket, or
// a queue that would pass its bound, marks the slot finished: nothing more is written
// to it and the loop disconnects it.
void sendMessage(int index, const json& message);
void sendError(int index, const char* msg, const char* code = nullptr);
// The answer to a line that is not a JSON object, on every line protocol the server speaks.
constexpr const char* NOT_AN_OBJECT_TEXT = "that line is not a JSON object";
// The answer to a line that the connection may not send as it now is.
constexpr const char* NOT_ALLOWED_TEXT = "not allowed here";
// Writes a line that is already serialised, line feed included, as sendMessage does
// (replies whose bytes never change are built once).
void sendLine(int index, std::string_view text);
// Messages that only report the latest state of something, by what they report.
enum LatestKind { LATEST_ROOM_STATE, LATEST_KINDS };
// Writes a message that only reports the latest state, as sendMessage does, except that
// an earlier one of the same kind still waiting whole in the slot's queue is taken out
// first: a slow reader gets the newest state after what was queued before it, never a
// backlog of states.
void sendLatest(int index, const json& message, LatestKind kind);
// Writes what the socket now takes of slot `index`'s queued messages, in order.
void flushOutput(int index);

// For a socket that holds no slot (a refused connection): one try without waiting,
// then the caller closes it.
void sendToSocket(int fd, const json& message);

std::string stringMember(const json& message, const char* key);
// The member when it is a JSON integer (no fraction, no exponent), else nothing.
std::optional<int64_t> integerMember(const json& message, const char* key);
// As above for non-negative integers, which may exceed the signed range.
std::optional<uint64_t> unsignedMember(const json& message, const char* key);
bool booleanMember(const json& message, const char* key);  // false unless a true boolean
