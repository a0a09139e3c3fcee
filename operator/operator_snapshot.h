// What the operator tables put in a snapshot (server/snapshot.h), in their order.
#pragma once

#include <span>

#include "server/snapshot.h"

std::span<const SnapshotSection> operatorSnapshotSections();
