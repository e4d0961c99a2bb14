/*
 * Checks that the pool hands out its bytes in order, refuses an empty or oversized take with 35,
 * and records the size of a refused request.
 */
#include <gtest/gtest.h>

#include "engine/crypto/pka/random_pool.h"

namespace {

TEST(RandomPool, HandsOutEachByteOnce) {
    random_pool_load(nullptr, 0);
    uint8_t out[8] = {};
    EXPECT_EQ(random_pool_take(out, 0), 35);
    EXPECT_EQ(random_pool.lastRequest, 0);

    const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    random_pool_load(bytes, 10);
    ASSERT_EQ(random_pool_take(out, 8), 0);
    EXPECT_EQ(out[7], 8);
    // Two of the ten bytes remain, and the refusal uses up neither.
    EXPECT_EQ(random_pool_take(out, 3), 35);
    EXPECT_EQ(random_pool.lastRequest, 3);
    ASSERT_EQ(random_pool_take(out, 2), 0);
    EXPECT_EQ(out[1], 10);
    EXPECT_EQ(random_pool_take(out, 1), 35);
    random_pool_load(nullptr, 0);
}

}  // namespace
