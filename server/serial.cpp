#include "server/serial.h"

#include <climits>

#include "server/slots.h"

namespace {

bool serialHeld(const ClientSlot* table, int count, int32_t serial, SerialReferenced referenced) {
    for (int i = 0; i < count; ++i) {
        const ClientSlot& slot = table[i];
        if (slot.inUse && slot.serial == serial) return true;
    }
    return referenced(serial);
}

}  // namespace

int32_t nextSerial(int32_t last, const ClientSlot* table, int count, SerialReferenced referenced) {
    // At most 3 values per slot are held, so this many steps always find a free one.
    int32_t candidate = last;
    for (int step = 0; step <= 3 * count; ++step) {
        candidate = candidate <= 0 || candidate == INT32_MAX ? 1 : candidate + 1;
        if (!serialHeld(table, count, candidate, referenced)) break;
    }
    return candidate;
}
