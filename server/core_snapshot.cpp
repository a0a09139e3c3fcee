#include "server/core_snapshot.h"

std::span<const SnapshotSection> coreSnapshotSections() { return {}; }
