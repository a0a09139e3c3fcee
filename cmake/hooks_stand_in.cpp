// The wiring's definitions of the core's up-calls, stood in for by the core's link
// check alone (cmake/layers.cmake): the check proves that server/ needs nothing but
// itself and these. Never run.
#include "server/hooks.h"

LineOutcome dispatchLine(int, std::string_view, const LineScan&) { __builtin_trap(); }
void runTimers(uint64_t) { __builtin_trap(); }
uint32_t linkedPipeWants(int) { __builtin_trap(); }
void serveLinkedPipe(int, uint32_t) { __builtin_trap(); }
int admitPeer(int, uint32_t, const char*) { __builtin_trap(); }
void peerAccepted(int) { __builtin_trap(); }
void releasePeerState(int) { __builtin_trap(); }
bool serialReferenced(int32_t) { __builtin_trap(); }
void countErrorSent(const char*) { __builtin_trap(); }
