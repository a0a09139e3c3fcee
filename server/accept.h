// Accepting: the listener's connections into free slots, within the descriptors the
// process may hold, each new peer first admitted by the wiring (admitPeer,
// server/hooks.h); and the socket options every connection gets.
#pragma once

#include <cstdint>
#include <string>

// One accept (the loop calls it once per turn the listener is readable).
void acceptConnection();
// Raises the soft descriptor limit towards what the server can use, the slots' and
// watches' share plus `featureDescriptors` (what the features hold open at most, such
// as the probes), and keeps one spare descriptor, so that a connection can still be
// accepted and told the server is full when the limit is reached. Returns the console
// line to print, empty when none.
std::string prepareDescriptors(int featureDescriptors);
// Watches a listener again once its pause for lack of descriptors is over (loop timer).
void resumeAccepting(uint64_t now);
// Every listener's rule when accept fails with EMFILE or ENFILE: the spare descriptor
// takes the connection, which `refuse` answers and closes, or, with no spare, the
// listener is not watched for 250 ms; one console line in any 10 s for all of them.
void acceptShortOfDescriptors(int listener, void (*refuse)(int fd));
// A listener that is closed is never watched again by a pause's end.
void forgetListener(int listener);
// Tells a newcomer the server is full and closes it.
void refuseFull(int fd);

bool setNonBlocking(int fd);
