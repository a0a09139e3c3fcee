// The process's loop: openLoop, runTurn until the stop flag or a failed wait (SIGHUP's
// reload between turns), closeLoop; the discovery socket watched while it runs. False
// when the wait for network events failed (the server then ends with status 3).
#pragma once

bool runEventLoop();
