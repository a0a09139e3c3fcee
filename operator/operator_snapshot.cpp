#include "operator/operator_snapshot.h"

std::span<const SnapshotSection> operatorSnapshotSections() { return {}; }
