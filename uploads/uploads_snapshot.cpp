#include "uploads/uploads_snapshot.h"

std::span<const SnapshotSection> uploadsSnapshotSections() { return {}; }
