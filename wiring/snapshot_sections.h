// Every section of the snapshot (server/snapshot.h) in the order it is written: the
// core's tables first, then the features', then the operator's.
#pragma once

#include <vector>

#include "server/snapshot.h"

const std::vector<SnapshotSection>& snapshotSections();
