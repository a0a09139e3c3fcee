#include "rooms/rooms_snapshot.h"

std::span<const SnapshotSection> roomsSnapshotSections() { return {}; }
