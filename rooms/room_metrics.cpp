/*
 * Holds the live room counters, the label tables indexed by their enums, and the counters'
 * snapshot steps. One visitor names the fields for writing and reading alike, so both directions
 * keep the same order. A read fills a staged copy, and the live counters change only on commit.
 */
#include "rooms/room_metrics.h"

#include "rooms/room_table.h"
#include "rooms/rooms_snapshot.h"

// With TRANSPORT_RELAY at 3, indices 0 to 3 fit; a Transport added after it needs a counter and a
// label here.
static_assert(COUNTED_TRANSPORTS == TRANSPORT_RELAY + 1, "every Transport of the room table is counted");

RoomMetrics roomMetrics;

const char* const TRANSPORT_NAMES[COUNTED_TRANSPORTS] = {"none", "direct", "steam", "relay"};
const char* const ROOM_END_NAMES[ROOM_END_KINDS] = {"host_left", "empty", "closed"};
const char* const JOIN_REFUSAL_NAMES[JOIN_REFUSAL_KINDS] = {"no_room", "full", "locked", "password", "in_room"};
const std::string_view ROOM_MESSAGE_TYPES[ROOM_MESSAGES] = {"list", "create", "join", "leave", "lock", "away"};
const char* const ROOM_ERROR_CODE_NAMES[ROOM_ERROR_CODES] = {"password", "relay_full"};

// ---- the snapshot ----------------------------------------------------------------------

namespace {

// The call order is the stored layout, so moving a field changes how existing snapshots read.
template <class IO>
void visitRoomMetrics(IO& io, RoomMetrics& m) {
    for (uint64_t& count : m.roomsCreated) io(count);
    for (uint64_t& count : m.roomsEnded) io(count);
    io(m.joins);
    for (uint64_t& count : m.joinsRefused) io(count);
    io(m.wrongPasswordDrops);
    for (uint64_t& count : m.messagesReceived) io(count);
    for (uint64_t& count : m.errorsSent) io(count);
}

RoomMetrics stagedMetrics;

}  // namespace

void saveRoomMetrics(SnapshotWriter& io) { visitRoomMetrics(io, roomMetrics); }

void stageRoomMetrics(SnapshotReader& io) {
    stagedMetrics = RoomMetrics{};
    visitRoomMetrics(io, stagedMetrics);
}

void commitRoomMetrics() { roomMetrics = stagedMetrics; }

void discardRoomMetrics() { stagedMetrics = RoomMetrics{}; }
