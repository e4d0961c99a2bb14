#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/interface/diskio/apfs_checksum.h"
#include "tests/engine/creation/freemap/apfs/apfs_test_image.h"

namespace tessarine::apfs {
namespace {

// A block that carries an object header: a checksum, an identifier, an early
// transaction and one of the format's object types. Bitmap blocks have none.
bool looksLikeApfsObject(const std::vector<uint8_t>& b) {
    const uint16_t type = load_le16(b.data() + 24);
    const uint64_t xid = load_le64(b.data() + 16);
    return load_le64(b.data()) != 0 && load_le64(b.data() + 8) != 0 && xid != 0 && xid < 16 && type >= 1 &&
           type <= 0x20;
}

TEST(ApfsFletcherTest, ChecksumsStoredByMkapfsVerify) {
    testing::ApfsTestImage image;
    int objects = 0;
    for (uint64_t n : image.dataBlocks()) {
        const std::vector<uint8_t> b = image.block(n);
        if (!looksLikeApfsObject(b)) continue;
        ++objects;
        EXPECT_EQ(fletcher64(b.data() + 8, b.size() - 8), load_le64(b.data())) << "block " << n;
        EXPECT_TRUE(objectChecksumValid(b.data(), b.size())) << "block " << n;
    }
    // Block 0, the checkpoint map and superblock, the space manager, the
    // reaper, two free queues, the object map and its tree, the chunk-info
    // block and the volume's own objects.
    EXPECT_GE(objects, 12);
}

TEST(ApfsFletcherTest, AnyChangedByteOrBadLengthFails) {
    testing::ApfsTestImage image;
    const std::vector<uint8_t> original = image.block(0);
    ASSERT_TRUE(objectChecksumValid(original.data(), original.size()));
    for (size_t at : {size_t{0}, size_t{7}, size_t{8}, size_t{1000}, size_t{4095}}) {
        std::vector<uint8_t> b = original;
        b[at] ^= 0x01;
        EXPECT_FALSE(objectChecksumValid(b.data(), b.size())) << "byte " << at;
    }
    EXPECT_FALSE(objectChecksumValid(original.data(), 4094));
    EXPECT_FALSE(objectChecksumValid(original.data(), 28));
}

}  // namespace
}  // namespace tessarine::apfs
