// The one random source: every byte asked for is drawn, from any thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>

#include "server/random.h"

TEST(Random, FillsWhatIsAskedAndDrawsDiffer) {
    uint8_t first[64], second[64];
    memset(first, 0, sizeof first);
    memset(second, 0, sizeof second);
    ASSERT_TRUE(drawRandom(first, sizeof first));
    ASSERT_TRUE(drawRandom(second, sizeof second));
    EXPECT_NE(memcmp(first, second, sizeof first), 0);  // equal by chance once in 2^512
    uint8_t none = 0x5A;
    EXPECT_TRUE(drawRandom(&none, 0));
    EXPECT_EQ(none, 0x5A);
}

TEST(Random, DrawsFromTwoThreads) {
    uint64_t a = 0, b = 0;
    bool okA = false, okB = false;
    std::thread other([&] { okA = drawRandom(&a, sizeof a); });
    okB = drawRandom(&b, sizeof b);
    other.join();
    EXPECT_TRUE(okA);
    EXPECT_TRUE(okB);
    EXPECT_NE(a, b);
}
