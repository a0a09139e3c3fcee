// The one random source of the process: tokens, temporary names and the like.
#pragma once

#include <cstddef>

// Fills `out` with `length` bytes from the system's random source, which is opened
// at the first draw and kept, so a draw never costs an open(). Safe from any thread.
// False when there is no source or it ran dry (errno then says why).
bool drawRandom(void* out, size_t length);
