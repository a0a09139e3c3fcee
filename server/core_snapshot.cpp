/*
 * Lists the parts of the core's state that go into a snapshot, one row per part with its tag, name
 * and four functions. Save writes the live state; stage, as in the console limits, reads into a
 * separate copy, which commit then puts in place or discard drops, so live records stay untouched
 * until commit. A tag is four ASCII letters, first letter in the highest byte: 0x534C4F54 is 53
 * 'S', 4C 'L', 4F 'O', 54 'T'.
 */
#include "server/core_snapshot.h"

namespace {

// The slots come first: the lobby's commit reads the table they put in place.
const SnapshotSection CORE_SECTIONS[] = {
    {0x534C4F54, "slots", saveSlotTable, stageSlotTable, commitSlotTable, discardSlotTable},                 // SLOT
    {0x52425544, "request budgets", saveRequestBudgets, stageRequestBudgets, commitRequestBudgets,
     discardRequestBudgets},                                                                                 // RBUD
    {0x434C494D, "console limits", saveConsoleLimits, stageConsoleLimits, commitConsoleLimits,
     discardConsoleLimits},                                                                                  // CLIM
    {0x434F4E53, "console budget", saveConsoleBudget, stageConsoleBudget, commitConsoleBudget,
     discardConsoleBudget},                                                                                  // CONS
    {0x41435054, "accept", saveAcceptState, stageAcceptState, commitAcceptState, discardAcceptState},         // ACPT
    {0x4C4F4259, "lobby", saveLobbyOrder, stageLobbyOrder, commitLobbyOrder, discardLobbyOrder},              // LOBY
    {0x4C545354, "latest sent", saveLatestSent, stageLatestSent, commitLatestSent, discardLatestSent},        // LTST
    {0x4D455452, "core metrics", saveCoreMetrics, stageCoreMetrics, commitCoreMetrics, discardCoreMetrics},   // METR
    {0x50524F43, "process", saveProcessSockets, stageProcessSockets, commitProcessSockets,
     discardProcessSockets},                                                                                 // PROC
};

}  // namespace

// The span takes its length from the array, so a new row needs no count changed here. It views a
// constant of static lifetime: callers may keep it but own nothing, and they see the rows in table
// order.
std::span<const SnapshotSection> coreSnapshotSections() { return CORE_SECTIONS; }
