// SIGHUP's merging of reloads, with the clock passed in.
#include <gtest/gtest.h>

#include "operator/reload_gate.h"

namespace {

TEST(ReloadGate, SignalsWithinASecondOfAReloadAreOneReloadAtTheEndOfIt) {
    // Each step: at `ms`, `signals` signals were seen (0: the loop only looks).
    struct Step {
        uint64_t ms;
        bool signalled;
        bool reloads;  // a reload is done at this look
        int64_t dueIn; // reloadDueInMs afterwards
    } steps[] = {
        {5000, false, false, -1},  // nothing asked
        {5000, true, true, -1},    // the first reload is done at once
        {5100, true, false, 900},  // within its second: waits for the end of it
        {5600, true, false, 400},  // merged with the one waiting
        {5999, false, false, 1},
        {6000, false, true, -1},   // the storm's one reload
        {6000, false, false, -1},
        {9000, true, true, -1},    // a second later than the last, it is at once again
        {9000, true, false, 1000},
        {10500, false, true, -1},  // a loop that looks late still does it, once
    };
    ReloadGate gate;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.ms);
        if (step.signalled) askReload(gate);
        EXPECT_EQ(takeReload(gate, step.ms), step.reloads);
        EXPECT_EQ(reloadDueInMs(gate, step.ms), step.dueIn);
    }
}

}  // namespace
