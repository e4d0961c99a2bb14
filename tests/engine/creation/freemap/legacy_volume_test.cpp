/*
 * Exercises the legacy volume functions over an image held in memory: bounded reads, subvolume
 * windows, limited buffers and extent lists. volumeOver ties a MemoryImage to a volume, whose read
 * callback then serves the bytes or misbehaves as its fields say. Failures show in the return
 * value and in volume.error, which keeps the first code recorded, so a test that provokes several
 * takes a new volume or resets the field in between.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "engine/creation/freemap/legacy_volume.h"

namespace {

// An image in memory whose read callback can misbehave; it notes the largest request.
struct MemoryImage {
    std::vector<unsigned char> bytes;
    size_t deliverAtMost = SIZE_MAX;
    size_t extraDelivered = 0;  // claims more bytes than asked
    size_t largestRequest = 0;

    // Copies no more than the vector holds after the offset; a request at the very end succeeds
    // with zero bytes, one beyond it answers EIO. extraDelivered only raises the reported number,
    // never the bytes copied.
    static int32_t read(void* context, uint64_t offset, void* buffer, size_t count, size_t* delivered) {
        auto& image = *static_cast<MemoryImage*>(context);
        image.largestRequest = std::max(image.largestRequest, count);
        if (offset > image.bytes.size()) return EIO;
        const size_t available = std::min<size_t>(count, image.bytes.size() - offset);
        const size_t given = std::min(available, image.deliverAtMost);
        std::copy_n(image.bytes.begin() + static_cast<std::ptrdiff_t>(offset), given,
                    static_cast<unsigned char*>(buffer));
        *delivered = given + image.extraDelivered;
        return 0;
    }
};

// The volume keeps a pointer to the image and takes its size now, so the image must outlive the
// volume and be resized before this call.
tvm_legacy_volume volumeOver(MemoryImage& image) {
    tvm_legacy_volume volume{};
    volume.end = image.bytes.size();
    volume.context = &image;
    volume.read = &MemoryImage::read;
    return volume;
}

TEST(LegacyVolume, ReadsStayInsideTheWindowAndAskForAtMostOneMebibyte) {
    MemoryImage image;
    image.bytes.resize(3 << 20);
    // The factor is odd, so the pattern repeats only after 256 bytes and a read that is a few
    // bytes off does not match.
    for (size_t i = 0; i < image.bytes.size(); ++i) image.bytes[i] = static_cast<unsigned char>(i * 7);
    tvm_legacy_volume volume = volumeOver(image);
    ASSERT_EQ(tvm_fs_enter_subvolume(&volume, 4096, image.bytes.size() - 8192), 0);
    EXPECT_EQ(volume.base, 4096u);
    EXPECT_EQ(tvm_fs_source_length(&volume), image.bytes.size() - 8192);

    // 2,097,252 bytes need at least three requests under the limit of one mebibyte.
    std::vector<unsigned char> buffer((2 << 20) + 100);
    ASSERT_EQ(tvm_legacy_fs_read_data(&volume, buffer.data(), 10, static_cast<ssize_t>(buffer.size())),
              static_cast<ssize_t>(buffer.size()));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), image.bytes.begin() + 4096 + 10));
    EXPECT_EQ(image.largestRequest, size_t{1} << 20);
    EXPECT_EQ(volume.error, 0u);

    // Short answers are asked again for the rest.
    image.deliverAtMost = 1000;
    // At 1000 bytes an answer, this takes five requests.
    ASSERT_EQ(tvm_legacy_fs_read_data(&volume, buffer.data(), 0, 5000), 5000);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 5000, image.bytes.begin() + 4096));
}

TEST(LegacyVolume, EachFaultyRequestOrAnswerRecordsItsCode) {
    struct Case {
        const char* name;
        uint64_t offset;
        ssize_t count;
        size_t deliverAtMost;
        size_t extraDelivered;
        uint32_t expected;
    };
    // 65,536 bytes. Reading 11 from 65,526 would end at 65,537, one past the window, and is EIO;
    // an offset beyond the window is EINVAL even for a count of 0. An answer of zero bytes must be
    // an error, since asking again for the rest would never finish.
    const uint64_t window = 64 << 10;
    const Case cases[] = {
        {"negative count", 0, -1, SIZE_MAX, 0, EINVAL},
        {"offset past the window", window + 1, 0, SIZE_MAX, 0, EINVAL},
        {"count past the window's end", window - 10, 11, SIZE_MAX, 0, EIO},
        {"nothing delivered", 0, 100, 0, 0, EIO},
        {"more delivered than asked", 0, 100, SIZE_MAX, 1, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryImage image;
        image.bytes.resize(window);
        image.deliverAtMost = c.deliverAtMost;
        image.extraDelivered = c.extraDelivered;
        tvm_legacy_volume volume = volumeOver(image);
        std::vector<unsigned char> buffer(200);
        EXPECT_EQ(tvm_legacy_fs_read_data(&volume, buffer.data(), c.offset, c.count), -1);
        EXPECT_EQ(volume.error, c.expected);
    }
    MemoryImage image;
    image.bytes.resize(window);
    tvm_legacy_volume volume = volumeOver(image);
    EXPECT_EQ(tvm_legacy_fs_read_data(&volume, nullptr, window, 0), 0);  // an empty read at the end
    EXPECT_EQ(volume.error, 0u);
    // The first error recorded stays.
    EXPECT_EQ(tvm_fs_error(&volume, ENOMEM), ENOMEM);
    // The call returns the code it was given, while the field below still holds ENOMEM.
    EXPECT_EQ(tvm_fs_error(&volume, EIO), EIO);
    EXPECT_EQ(volume.error, static_cast<uint32_t>(ENOMEM));
    EXPECT_EQ(tvm_fat_check_progress(&volume), -1);
    EXPECT_EQ(errno, ENOMEM);
}

TEST(LegacyVolume, SubvolumesAndBuffersAreBounded) {
    MemoryImage image;
    image.bytes.resize(8192);
    struct Case {
        uint64_t offset, length;
        bool accepted;
    };
    // 6144 + 2048 ends exactly at 8192 and fits; 6145 is one too far. Fewer than 2048 bytes are
    // refused. With UINT64_MAX the sum wraps round to 2047, so a plain comparison of offset plus
    // length would let it in.
    for (const Case& c : {Case{0, 8192, true}, Case{6144, 2048, true}, Case{6145, 2048, false}, Case{8192, 0, false},
                          Case{8193, 2048, false}, Case{0, 2047, false}, Case{2048, UINT64_MAX, false}}) {
        SCOPED_TRACE(c.offset);
        tvm_legacy_volume volume = volumeOver(image);
        EXPECT_EQ(tvm_fs_enter_subvolume(&volume, c.offset, c.length), c.accepted ? 0 : EIO);
        EXPECT_EQ(volume.base, c.accepted ? c.offset : 0);
    }

    tvm_legacy_volume volume = volumeOver(image);
    EXPECT_EQ(tvm_fs_allocate(&volume, 0), nullptr);
    EXPECT_EQ(volume.error, static_cast<uint32_t>(EINVAL));
    // Reset by hand, or the EINVAL above would hide the code of the next failure.
    volume.error = 0;
    EXPECT_EQ(tvm_fs_allocate(&volume, tessarine::freemap::kMaxBuffer + 1), nullptr);
    EXPECT_EQ(volume.error, static_cast<uint32_t>(ENOBUFS));
    volume.error = 0;
    auto* largest = static_cast<unsigned char*>(tvm_fs_allocate(&volume, tessarine::freemap::kMaxBuffer));
    ASSERT_NE(largest, nullptr);
    // The bound itself is still allowed, and the memory arrives zeroed up to its last byte.
    EXPECT_EQ(largest[tessarine::freemap::kMaxBuffer - 1], 0);
    tvm_legacy_fs_put_data(largest);
    tvm_legacy_fs_put_data(nullptr);
    EXPECT_EQ(tvm_legacy_fs_get_data(&volume, 8000, 193), nullptr);  // runs past the end
    EXPECT_EQ(volume.error, static_cast<uint32_t>(EIO));
}

TEST(LegacyVolume, ExtentListsMergeTouchingUnitsAndStopAtTheirBound) {
    MemoryImage image;
    tvm_legacy_volume volume = volumeOver(image);
    tvm_legacy_extent_list list{};
    ASSERT_EQ(tvm_legacy_extent_list_add(&volume, &list, 4096, 512), 0);
    // 4096 + 512 is 4608, so this unit joins the first, making 1536 bytes; the next starts at
    // 8192, past the end at 5632, and gets its own entry.
    ASSERT_EQ(tvm_legacy_extent_list_add(&volume, &list, 4608, 1024), 0);
    ASSERT_EQ(tvm_legacy_extent_list_add(&volume, &list, 8192, 512), 0);
    ASSERT_EQ(list.count, 2u);
    EXPECT_EQ(list.head->offset, 4096u);
    EXPECT_EQ(list.head->length, 1536u);
    EXPECT_EQ(list.head->next, list.tail);
    tvm_legacy_fs_put_extent_list(list.head);

    // Head and tail still point at released entries, so the list has to be cleared before it is
    // used again.
    list = {};
    // Units of 512 bytes every 1024 never touch, so each one takes an entry and the list is
    // exactly full after the loop.
    for (uint64_t i = 0; i < tessarine::freemap::kMaxExtents; ++i)
        ASSERT_EQ(tvm_legacy_extent_list_add(&volume, &list, i * 1024, 512), 0);
    EXPECT_EQ(tvm_legacy_extent_list_add(&volume, &list, tessarine::freemap::kMaxExtents * 1024, 512), -1);
    EXPECT_EQ(volume.error, static_cast<uint32_t>(ENOBUFS));
    tvm_legacy_fs_put_extent_list(list.head);
}

}  // namespace
