#include "engine/container/keymaterial/seed_pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The pool is process-wide: the test starts from an empty pool.
TEST(SeedPool, TakesFromTheFrontAndRefusesShortRequests) {
    std::vector<uint8_t> left(seed_pool_available());
    ASSERT_TRUE(left.empty() || seed_pool_take(left.data(), uint32_t(left.size())));
    std::vector<uint8_t> seed(127);
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i + 1);
    EXPECT_FALSE(seed_pool_add(seed.data(), 0));
    EXPECT_FALSE(seed_pool_add(nullptr, 5));
    ASSERT_TRUE(seed_pool_add(seed.data(), 100));

    std::vector<uint8_t> out(128, 0xEE);
    EXPECT_FALSE(seed_pool_take(out.data(), 101));
    ASSERT_TRUE(seed_pool_add(seed.data() + 100, 27));
    EXPECT_FALSE(seed_pool_take(out.data(), 128));  // 127 left: unchanged
    EXPECT_EQ(seed_pool_available(), 127u);
    EXPECT_EQ(out[0], 0xEE);

    ASSERT_TRUE(seed_pool_take(out.data(), 27));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 27, seed.begin()));
    ASSERT_TRUE(seed_pool_take(out.data(), 100));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 100, seed.begin() + 27));
    EXPECT_EQ(seed_pool_available(), 0u);
    EXPECT_FALSE(seed_pool_take(out.data(), 1));
}

}  // namespace
