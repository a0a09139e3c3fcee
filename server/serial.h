// Connection serials: a slot is reused, so a reference to its occupant is the index
// and the serial the occupant had. The serial wraps without ever repeating one in use.
#pragma once

#include <cstdint>

struct ClientSlot;

// Whether something outside the slot table still names a former occupant by `serial`.
using SerialReferenced = bool (*)(int32_t serial);

// The serial after `last`: 1 to INT32_MAX, then 1 again; never 0, and never a value
// that a slot in use holds as its serial or that `referenced` says is still named
// (at most two per slot: a pipe end's owner and partner).
int32_t nextSerial(int32_t last, const ClientSlot* table, int count, SerialReferenced referenced);
