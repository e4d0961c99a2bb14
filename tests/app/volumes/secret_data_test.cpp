/*
 * Checks that wipeSecretData clears a vector where it lies, without shrinking or moving it, and
 * accepts an empty one.
 */
#include <gtest/gtest.h>

#include "app/volumes/local_mount_support.h"
#include "tests/support/wipe_observer.h"

namespace tessarine {
namespace {

TEST(SecretData, WipeZeroesTheBytesInPlaceAndKeepsTheLength) {
    ScopedWipeObserver observer;
    std::vector<uint8_t> empty;
    wipeSecretData(empty);
    EXPECT_TRUE(empty.empty());

    std::vector<uint8_t> secret = {0x41, 0x42, 0x43};
    // Kept to show afterwards that the bytes were overwritten in the same buffer.
    const uint8_t* storage = secret.data();
    wipeSecretData(secret);
    EXPECT_EQ(secret, (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(secret.data(), storage);
    ASSERT_EQ(observer.wipes(3).size(), 1u);
    EXPECT_TRUE(observer.wipes(3).front().zeroed);
}

}  // namespace
}  // namespace tessarine
