#include "connectivity/connectivity_snapshot.h"

std::span<const SnapshotSection> connectivitySnapshotSections() { return {}; }
