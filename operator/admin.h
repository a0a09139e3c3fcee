// The admin socket: the operator's commands (players, rooms, kick, close, ban, unban,
// bans) over a Unix stream socket whose file permissions are the authentication. The
// bans themselves live in operator/bans.*, in force whether or not this socket is on.
// Served by the one loop without ever blocking it: admin connections live in their
// own small table, never in the slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/envelope.h"

constexpr int MAX_ADMINS = 4;                  // admin connections at once
constexpr size_t ADMIN_LINE = 4096;            // longest request line
constexpr size_t ADMIN_QUEUE_LIMIT = 262144;   // reply bytes one admin connection may leave unread
constexpr uint64_t ADMIN_STALL_MS = 5000;      // unsent replies this old free the entry for a newcomer
constexpr uint64_t ADMIN_IDLE_MS = 60000;      // a connection without a request for this long is closed
constexpr unsigned ADMIN_SOCKET_MODE = 0660;   // owner and the service's group

struct SnapshotReader;
struct SnapshotWriter;

constexpr const char* KICKED_TEXT = "you were removed by the server's operator";
constexpr const char* CLOSED_TEXT = "the room was closed by the server's operator";

// Opens the socket when --admin-socket is given. Returns the failure text, or
// nothing when the socket is open or off.
std::string openAdmin();
void closeAdmin();

// The socket, its path and every connection (at the same index of its table, with its
// input held, its unsent replies and its times) in a snapshot (server/snapshot.h).
// The commit watches them again as openAdmin and its accept do, with an idle timer of
// this process's own.
void saveAdmin(SnapshotWriter& io);
void stageAdmin(SnapshotReader& io);
void commitAdmin();
void discardAdmin();

// True when a connection whose last request (or accept) was at `lastRequestMs` has
// been idle long enough to be closed, so that idle clients cannot hold every place.
bool adminIdle(uint64_t lastRequestMs, uint64_t nowMs);

// One request line to its reply; a blank line gives a null value (no reply), and so
// does a request whose reply comes later (upgrade: replyToAdmin).
json adminReply(std::string_view line);

// The entry whose request is being answered (-1 outside one), and an entry's
// descriptor (-1 when free).
int answeringAdmin();
int adminDescriptor(int index);
// A reply that comes after its request: queued to entry `index` if it still holds the
// connection `fd` that asked. False when that connection is gone.
bool replyToAdmin(int index, int fd, const json& reply);
