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

#include "server/serial.h"
#include "server/slots.h"
#include "tests/support/harness.h"
#include "tests/support/rooms.h"

namespace {

using json = nlohmann::json;

}  // namespace

TEST(ConnectionSerial, WrapsToOneAndNeverGivesAHeldSerial) {
    static ClientSlot table[3];
    for (ClientSlot& slot : table) resetSlot(slot);
    EXPECT_EQ(nextSerial(0, table, 3), 1);
    EXPECT_EQ(nextSerial(41, table, 3), 42);
    EXPECT_EQ(nextSerial(INT32_MAX - 1, table, 3), INT32_MAX);
    EXPECT_EQ(nextSerial(INT32_MAX, table, 3), 1);
    EXPECT_EQ(nextSerial(-7, table, 3), 1);

    table[0].inUse = true;
    table[0].serial = 1;
    table[1].inUse = true;
    table[1].serial = 5;
    table[1].partnerSerial = 2;  // a pipe end's reference to its partner
    table[1].ownerSerial = 3;
    table[2].serial = 4;  // a free slot holds nothing
    EXPECT_EQ(nextSerial(INT32_MAX, table, 3), 4);
    EXPECT_EQ(nextSerial(4, table, 3), 6);
}
