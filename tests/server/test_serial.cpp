// Connection serials: the wrap, and never a serial that a slot in use holds.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connectivity/net_peers.h"
#include "server/hooks.h"
#include "server/serial.h"
#include "server/slots.h"
#include "tests/support/harness.h"
#include "tests/support/rooms.h"

namespace {

using json = nlohmann::json;

// What a pipe end in use still names: its partner (2) and the slot that opened it (3).
bool namedByAPipe(int32_t serial) { return serial == 2 || serial == 3; }
bool namedByNothing(int32_t) { return false; }

}  // namespace

TEST(ConnectionSerial, WrapsToOneAndNeverGivesAHeldSerial) {
    static ClientSlot table[3];
    for (ClientSlot& slot : table) resetSlot(slot);
    EXPECT_EQ(nextSerial(0, table, 3, namedByNothing), 1);
    EXPECT_EQ(nextSerial(41, table, 3, namedByNothing), 42);
    EXPECT_EQ(nextSerial(INT32_MAX - 1, table, 3, namedByNothing), INT32_MAX);
    EXPECT_EQ(nextSerial(INT32_MAX, table, 3, namedByNothing), 1);
    EXPECT_EQ(nextSerial(-7, table, 3, namedByNothing), 1);

    table[0].inUse = true;
    table[0].serial = 1;
    table[1].inUse = true;
    table[1].serial = 5;
    table[2].serial = 4;  // a free slot holds nothing
    EXPECT_EQ(nextSerial(INT32_MAX, table, 3, namedByAPipe), 4);
    EXPECT_EQ(nextSerial(4, table, 3, namedByAPipe), 6);
}

TEST(ConnectionSerial, APipeEndInUseKeepsTheSerialsItNames) {
    for (int i = 0; i < MAX_SLOTS; ++i) {
        resetSlot(slots[i]);
        resetNetPeer(i);
    }
    slots[0].inUse = true;
    slots[0].serial = 1;
    slots[1].inUse = true;
    slots[1].serial = 5;
    netPeers[1].partnerSerial = 2;
    netPeers[1].ownerSerial = 3;
    netPeers[2].partnerSerial = 4;  // a free slot names nothing
    EXPECT_TRUE(serialReferenced(2));
    EXPECT_TRUE(serialReferenced(3));
    EXPECT_FALSE(serialReferenced(4));
    EXPECT_EQ(nextSerial(INT32_MAX, slots, MAX_SLOTS, serialReferenced), 4);
    for (int i = 0; i < MAX_SLOTS; ++i) {
        resetSlot(slots[i]);
        resetNetPeer(i);
    }
}
