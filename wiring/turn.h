// The process's loop: openLoop, runTurn until the stop flag or a failed wait (SIGHUP's
// reload between turns), closeLoop; the discovery socket watched while it runs.
#pragma once

void runEventLoop();
