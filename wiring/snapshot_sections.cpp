/*
 * Joins the section lists of core, rooms, connectivity, uploads and operator into one table that
 * callers share by reference.
 */
#include "wiring/snapshot_sections.h"

#include "connectivity/connectivity_snapshot.h"
#include "operator/operator_snapshot.h"
#include "rooms/rooms_snapshot.h"
#include "server/core_snapshot.h"
#include "uploads/uploads_snapshot.h"
#include "wiring/handover.h"

const std::vector<SnapshotSection>& snapshotSections() {
    // The lambda runs on the first call only; later calls return the same vector, so references to
    // it stay valid.
    static const std::vector<SnapshotSection> sections = [] {
        std::vector<SnapshotSection> all;
        for (auto group : {coreSnapshotSections(), roomsSnapshotSections(), connectivitySnapshotSections(),
                           uploadsSnapshotSections(), operatorSnapshotSections()})
            all.insert(all.end(), group.begin(), group.end());
        all.push_back(handoverSnapshotSection());  // who asked for the upgrade, and when
        return all;
    }();
    return sections;
}
