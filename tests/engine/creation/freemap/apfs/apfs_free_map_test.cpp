/*
 * Checks the APFS free-space map against container images that the tests build and then alter on
 * purpose. Reads and cancellation checks pass through callbacks on the image, so a test can
 * interrupt, shorten, falsify or cancel them without touching the reader. Some edits keep the
 * container consistent and must leave the free total explainable to the block; others contradict
 * it and must give one exact error code and a zeroed map. Edited object blocks are signed again
 * unless a test wants a bad checksum, so that a refusal comes from the changed field and not from
 * the signature.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/interface/c/tvm_tvc.h"
#include "platform/thread/main_thread.h"
#include "tests/engine/creation/freemap/apfs/apfs_test_image.h"
#include "tests/engine/creation/freemap/freemap_support.h"
#include "tests/support/shell_command.h"

namespace tessarine {
namespace {

using testing::ApfsTestImage;

// The edits below use byte offsets that assume blocks of 4096 bytes.
constexpr uint64_t kBlock = ApfsTestImage::kBlock;

using freemap_testing::mapIsZero;
using freemap_testing::ScopedMap;

int32_t buildApfsMap(ApfsTestImage& image, ScopedMap& out) {
    // The source is a local, so it has to stay valid just for this call. The result is 0 or an
    // errno value, which the tests compare directly.
    const TVMTVCFreeMapSource source = image.source();
    return tvm_tvc_apfs_free_map(&source, &out.map);
}

// Beyond every map's invariants: whole blocks, adjacent extents merged.
void expectApfsMap(const TVMTVCFreeMap& map, uint64_t imageBytes) {
    freemap_testing::expectSoundMap(map, imageBytes);
    ASSERT_GT(map.count, 0u);
    EXPECT_EQ(map.unitSize, kBlock);
    EXPECT_EQ(map.fatBits, 0u);
    for (uint64_t i = 0; i < map.count; ++i) {
        EXPECT_EQ(map.extents[i].offset % kBlock, 0u) << i;
        // Strictly greater, because two extents that touch should have been merged. After an
        // extent at 4096 with length 8192, the next may not start at 12288; 16384 is the earliest
        // block that passes.
        if (i > 0) {
            EXPECT_GT(map.extents[i].offset, map.extents[i - 1].offset + map.extents[i - 1].length) << i;
        }
    }
}

// Writes 0xA5 over the first and last block of each free extent of a large
// sparse image and over every part of it the file holds data in (metadata
// is never a hole): the garbage check without writing gigabytes.
void fillApfsFreeData(const std::string& path, const TVMTVCFreeMap& map) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> garbage(1 << 20, 0xA5);
    auto fill = [&](uint64_t from, uint64_t to) {
        // Writes at most 1 MiB at a time: a range of 2.5 MiB takes three writes, the last of 512
        // KiB.
        while (from < to) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(to - from, garbage.size()));
            ASSERT_EQ(::pwrite(fd, garbage.data(), n, static_cast<off_t>(from)), static_cast<ssize_t>(n));
            from += n;
        }
    };
    for (uint64_t i = 0; i < map.count; ++i) {
        const uint64_t start = map.extents[i].offset;
        const uint64_t end = start + map.extents[i].length;
        // Walks the stretches of the extent that hold data. SEEK_DATA returns -1 when no data
        // follows, which ends the loop, and data that begins at or beyond the extent's end belongs
        // to something else and must not be overwritten.
        for (off_t at = ::lseek(fd, static_cast<off_t>(start), SEEK_DATA);
             at >= 0 && static_cast<uint64_t>(at) < end;) {
            // The end of the file counts as a hole, so a data run reaching it still has a stop.
            // The run is cut at the extent's end, since the data may continue into used blocks.
            const uint64_t stop = std::min<uint64_t>(static_cast<uint64_t>(::lseek(fd, at, SEEK_HOLE)), end);
            fill(static_cast<uint64_t>(at), stop);
            at = ::lseek(fd, static_cast<off_t>(stop), SEEK_DATA);
        }
        // The edges are written even inside a hole, because an extent that is one block too long
        // at either side would hit metadata there. For a one-block extent both calls write the
        // same block.
        fill(start, start + kBlock);
        fill(end - kBlock, end);
    }
    ::close(fd);
}

// The count the space manager records, in blocks, so callers multiply by kBlock to compare it with
// a map's bytes. It is read from the image at the time of the call and follows earlier edits.
uint64_t apfsFreeCount(const ApfsTestImage& image) { return load_le64(image.block(image.spaceManager()).data() + 72); }

TEST(ApfsFreeMapTest, FreshContainerFreeSpaceIsGarbageTolerant) {
    struct Case {
        uint64_t bytes;
        bool fillWhole;
    };
    // 128 MiB: one chunk; 16 GiB: 128 chunks in two chunk-info blocks.
    for (const Case& c : {Case{ApfsTestImage::kSmallest, true}, Case{16ull << 30, false}}) {
        SCOPED_TRACE(c.bytes);
        ApfsTestImage image(c.bytes);
        ScopedMap map;
        ASSERT_EQ(buildApfsMap(image, map), 0);
        expectApfsMap(map.map, c.bytes);
        // mkapfs marks every metadata block used: the map is exactly the free count it records.
        EXPECT_EQ(map.map.totalBytes, apfsFreeCount(image) * kBlock);
        // Block 0 holds a container superblock, so no free extent may begin there.
        EXPECT_GT(map.map.extents[0].offset, 0u);
        if (c.fillWhole)
            freemap_testing::fillFreeWithGarbage(image.path(), map.map);
        else
            fillApfsFreeData(image.path(), map.map);
        int status = 0;
        // Runs after the garbage is in place: had the map listed a block that metadata occupies,
        // that block would now be overwritten and apfsck would report it through its exit status.
        const std::string output = testing::run("apfsck " + image.path(), &status);
        EXPECT_EQ(status, 0) << output;
    }
}

TEST(ApfsFreeMapTest, QueuedBlocksMustStillBeAllocated) {
    // One entry in the main free queue: blocks freed at transaction 1 that the
    // bitmaps must still show used.
    auto queueOne = [](ApfsTestImage& image, uint64_t block) {
        const std::vector<uint8_t> manager = image.block(image.spaceManager());
        // The manager names the queue's tree by identifier, not by block. The checkpoint map,
        // whose 40-byte entries start at byte 40, pairs that identifier with the block the tree is
        // stored in.
        const uint64_t treeId = load_le64(manager.data() + 200 + 40 + 8);
        const std::vector<uint8_t> map = image.block(image.descBase());
        uint64_t tree = 0;
        for (uint32_t i = 0; i < load_le32(map.data() + 36); ++i)
            if (load_le64(map.data() + 40 + 40 * i + 24) == treeId) tree = load_le64(map.data() + 40 + 40 * i + 32);
        // Zero can stand for "not found", as block 0 is taken by the superblock.
        ASSERT_NE(tree, 0u);
        image.edit(tree, [&](uint8_t* t) {
            ASSERT_EQ(load_le16(t + 32), 7);  // a fixed-size root leaf
            // Keys start right after the 56-byte header and the table, whose length the node
            // records. Values are addressed backwards from byte 4056, so value offset 8 means byte
            // 4048.
            const uint16_t tableLength = load_le16(t + 42);
            store_le32(t + 36, 1);
            store_le16(t + 56, 0);  // key offset
            store_le16(t + 58, 8);  // value offset
            // The 16-byte key is the transaction followed by the first block; the 8-byte value is
            // the number of blocks, here 2.
            store_le64(t + 56 + tableLength, 1);
            store_le64(t + 56 + tableLength + 8, block);
            store_le64(t + 4056 - 8, 2);
        });
        // The manager keeps its own count for the queue, which has to match the two blocks just
        // entered in the tree.
        image.edit(image.spaceManager(), [](uint8_t* s) { store_le64(s + 200 + 40, 2); });
    };
    {
        ApfsTestImage image;
        ScopedMap before;
        ASSERT_EQ(buildApfsMap(image, before), 0);
        // Two blocks of the checkpoint data area, which the bitmap marks used.
        queueOne(image, 100);
        ScopedMap after;
        ASSERT_EQ(buildApfsMap(image, after), 0);
        // Blocks 100 and 101 are queued but still marked used, so the map neither gains nor loses
        // anything.
        ASSERT_EQ(after.map.count, before.map.count);
        EXPECT_EQ(after.map.totalBytes, before.map.totalBytes);
    }
    {
        ApfsTestImage image;
        ScopedMap before;
        ASSERT_EQ(buildApfsMap(image, before), 0);
        // Now the queue names two blocks that the bitmap already shows free. The two records
        // contradict each other, so the whole map is refused instead of trusting one of them.
        queueOne(image, before.map.extents[0].offset / kBlock + 1);
        ScopedMap after;
        EXPECT_EQ(buildApfsMap(image, after), EIO);
        EXPECT_TRUE(mapIsZero(after.map));
    }
}

TEST(ApfsFreeMapTest, MetadataIsLeftOutEvenWhereTheBitmapSaysFree) {
    ApfsTestImage image;
    ScopedMap marked;
    ASSERT_EQ(buildApfsMap(image, marked), 0);
    const std::vector<uint8_t> manager = image.block(image.spaceManager());
    // The last block of the internal pool and of its bitmap (the first ones hold other objects).
    const uint64_t poolEnd = load_le64(manager.data() + 176) + load_le64(manager.data() + 152) - 1;
    // First block plus length minus one gives the last block of the area.
    const uint64_t poolBitmapEnd = load_le64(manager.data() + 168) + load_le32(manager.data() + 164) - 1;
    const uint64_t objectMap = load_le64(image.block(0).data() + 160);
    const uint64_t objectMapTree = load_le64(image.block(objectMap).data() + 48);
    const std::vector<uint64_t> metadata = {0,
                                            image.descBase(),
                                            image.checkpointSuperblock(),
                                            image.descBase() + 10,  // an unused block of the descriptor area
                                            image.spaceManager(),
                                            objectMap,
                                            objectMapTree,
                                            image.volumeSuperblock(),
                                            image.chunkInfoBlock(),
                                            poolBitmapEnd,
                                            poolEnd};
    // Clear their bits in the one chunk's bitmap and count them free.
    const uint64_t bitmap = load_le64(image.block(image.chunkInfoBlock()).data() + 40 + 24);
    std::vector<uint8_t> bits = image.block(bitmap);
    uint32_t cleared = 0;
    for (uint64_t block : metadata) {
        // Bit 0 is the lowest: block 10 is bit 2 of byte 1. The check also catches a block listed
        // twice, whose bit would already be clear, so `cleared` equals the number of bits really
        // changed.
        ASSERT_NE(bits[block / 8] & (1u << (block % 8)), 0) << block;
        bits[block / 8] &= static_cast<uint8_t>(~(1u << (block % 8)));
        ++cleared;
    }
    // Bitmap blocks carry no object header, so there is no checksum to renew.
    image.putBlock(bitmap, bits, false);
    // The chunk's free count and the manager's total must both rise by the same 11 blocks as the
    // bitmap, or the map would be refused as inconsistent before the metadata rule is put to the
    // test.
    image.edit(image.chunkInfoBlock(), [&](uint8_t* c) { store_le32(c + 40 + 20, load_le32(c + 40 + 20) + cleared); });
    image.edit(image.spaceManager(), [&](uint8_t* s) { store_le64(s + 72, load_le64(s + 72) + cleared); });

    ScopedMap map;
    ASSERT_EQ(buildApfsMap(image, map), 0);
    expectApfsMap(map.map, ApfsTestImage::kSmallest);
    // The recorded free count is now 11 blocks higher, yet the total must equal the one from
    // before the edit: the reader has to find these blocks by following the metadata itself.
    EXPECT_EQ(map.map.totalBytes, marked.map.totalBytes);
    for (uint64_t block : metadata)
        for (uint64_t i = 0; i < map.map.count; ++i)
            EXPECT_FALSE(block * kBlock >= map.map.extents[i].offset &&
                         block * kBlock < map.map.extents[i].offset + map.map.extents[i].length)
                << "block " << block << " is in extent " << i;
}

TEST(ApfsFreeMapTest, EveryVolumeSuperblockIsLeftOut) {
    ApfsTestImage image;
    ScopedMap one;
    ASSERT_EQ(buildApfsMap(image, one), 0);
    // A second volume, a copy of the first under a new identifier, in a block
    // the bitmap still shows free.
    const uint64_t second = one.map.extents[0].offset / kBlock + 10;
    constexpr uint64_t kSecondId = 5000;
    std::vector<uint8_t> volume = image.block(image.volumeSuperblock());
    // The copy needs its own identifier, because a volume that appears twice is refused, as the
    // end of this test shows.
    store_le64(volume.data() + 8, kSecondId);
    const uint64_t xid = load_le64(volume.data() + 16);
    image.putBlock(second, volume);
    const uint64_t objectMapTree = load_le64(image.block(load_le64(image.block(0).data() + 160)).data() + 48);
    // Adds a second record to the object map's tree so the new identifier leads to block `second`.
    // Table entries take 4 bytes, keys 16 and values 16. The new entry therefore sits at table +
    // 4, its key at keys + 16, and its value begins 32 bytes before byte 4056, ahead of the first
    // one.
    image.edit(objectMapTree, [&](uint8_t* t) {
        // The new record goes into the second position, which is right only while the leaf holds
        // exactly one.
        ASSERT_EQ(load_le32(t + 36), 1u);
        const size_t table = 56 + load_le16(t + 40);
        const size_t keys = table + load_le16(t + 42);
        store_le32(t + 36, 2);
        store_le16(t + table + 4, 16);
        store_le16(t + table + 6, 32);
        store_le64(t + keys + 16, kSecondId);
        store_le64(t + keys + 24, xid);
        store_le32(t + 4056 - 32, 0);
        store_le32(t + 4056 - 28, 4096);
        store_le64(t + 4056 - 24, second);
    });
    image.edit(image.checkpointSuperblock(), [&](uint8_t* s) {
        store_le32(s + 180, 2);
        // Volume identifiers are 8 bytes each from byte 184, so the second slot is at byte 192.
        store_le64(s + 184 + 8, kSecondId);
    });

    ScopedMap two;
    ASSERT_EQ(buildApfsMap(image, two), 0);
    expectApfsMap(two.map, ApfsTestImage::kSmallest);
    EXPECT_EQ(two.map.totalBytes, one.map.totalBytes - kBlock);
    // Taking one block out of the middle of the first extent splits it: 10 blocks remain before
    // the volume superblock and the rest starts just after it.
    EXPECT_EQ(two.map.count, one.map.count + 1);
    EXPECT_EQ(two.map.extents[0].offset + two.map.extents[0].length, second * kBlock);
    EXPECT_EQ(two.map.extents[1].offset, (second + 1) * kBlock);

    // The same volume in a second slot is refused.
    image.edit(image.checkpointSuperblock(), [&](uint8_t* s) { store_le64(s + 184 + 8, load_le64(s + 184)); });
    ScopedMap twice;
    EXPECT_EQ(buildApfsMap(image, twice), EIO);
}

// Gives chunks 1 to `chunks` a bitmap of every other block used (16,384
// single-block free extents each), kept in free blocks of chunk 0.
void fragmentChunks(ApfsTestImage& image, uint32_t chunks) {
    constexpr uint32_t kChunkBlocks = 32768;
    // 0x55 sets bits 0, 2, 4 and 6, so even blocks are used and odd ones free. A chunk starts with
    // a used block, which keeps its extents from merging with the end of the chunk before.
    const std::vector<uint8_t> alternate(kBlock, 0x55);
    const uint64_t cib = image.chunkInfoBlock();
    for (uint32_t c = 1; c <= chunks; ++c) image.putBlock(30000 + c, alternate, false);
    image.edit(cib, [&](uint8_t* b) {
        // Chunk records are 32 bytes from byte 40, so chunk 1 has its free count at byte 92 and
        // its bitmap address at 96. Until now these chunks had all 32,768 blocks free.
        for (uint32_t c = 1; c <= chunks; ++c) {
            store_le32(b + 40 + 32 * c + 20, kChunkBlocks / 2);
            store_le64(b + 40 + 32 * c + 24, 30000 + c);
        }
    });
    // Half of every fragmented chunk is now used; for 15 chunks the total falls by 245,760 blocks,
    // which keeps it equal to the sum over the chunks.
    image.edit(image.spaceManager(),
               [&](uint8_t* m) { store_le64(m + 72, load_le64(m + 72) - uint64_t{chunks} * kChunkBlocks / 2); });
}

TEST(ApfsFreeMapTest, ExtentListsAreBounded) {
    constexpr uint64_t kBytes = 1ull << 32;  // 32 chunks
    {
        ApfsTestImage image(kBytes);
        fragmentChunks(image, 15);
        ScopedMap map;
        ASSERT_EQ(buildApfsMap(image, map), 0);
        expectApfsMap(map.map, kBytes);
        // The fragmented chunks alone give 245,760 extents; the free space in the other chunks
        // adds at least one more.
        EXPECT_GT(map.map.count, 15u * 16384);
        // The new bitmaps sit in blocks their own chunk's bitmap shows free: left out as metadata.
        EXPECT_EQ(map.map.totalBytes, (apfsFreeCount(image) - 15) * kBlock);
    }
    {
        // 17 × 16,384 free extents: more than a list holds.
        ApfsTestImage image(kBytes);
        fragmentChunks(image, 17);
        ScopedMap map;
        // 278,528 extents exceed the limit. The call fails as a whole, because a shortened list
        // would look like a complete map.
        EXPECT_EQ(buildApfsMap(image, map), ENOBUFS);
        EXPECT_TRUE(mapIsZero(map.map));
    }
}

TEST(ApfsFreeMapTest, TheDispatcherHandsContainersToThisReader) {
    ApfsTestImage image;
    ScopedMap direct;
    ASSERT_EQ(buildApfsMap(image, direct), 0);
    const TVMTVCFreeMapSource source = image.source();
    ScopedMap dispatched;
    ASSERT_EQ(tvm_tvc_filesystem_free_map(&source, &dispatched.map), 0);
    ASSERT_EQ(dispatched.map.count, direct.map.count);
    EXPECT_EQ(dispatched.map.totalBytes, direct.map.totalBytes);
    EXPECT_EQ(dispatched.map.unitSize, kBlock);
    // The counts were asserted equal above, so this compares two arrays of the same length.
    EXPECT_EQ(std::memcmp(dispatched.map.extents, direct.map.extents, direct.map.count * sizeof(TVMTVCFreeExtent)), 0);
    // Its refusals come through unchanged.
    image.edit(image.volumeSuperblock(), [](uint8_t* v) { store_le64(v + 264, 0); });
    ScopedMap refused;
    EXPECT_EQ(tvm_tvc_filesystem_free_map(&source, &refused.map), ENOTSUP);
    EXPECT_TRUE(mapIsZero(refused.map));
}

// What one refusal does to a fresh container before the map is asked for.
struct ApfsRefusal {
    // Shown in the trace, so a failure names the case it belongs to.
    const char* name;
    std::function<void(ApfsTestImage&)> arrange;
    int32_t code;
};

// Flips a byte of block `n` without signing it again.
void damageApfsBlock(ApfsTestImage& image, uint64_t n) {
    std::vector<uint8_t> b = image.block(n);
    // Flipping all bits of a byte is sure to change it, and the stored checksum then no longer
    // fits.
    b[200] ^= 0xFF;
    image.putBlock(n, b, false);
}

// Answers EINTR `times` times for the first request, then reads.
void interruptFirstRequest(ApfsTestImage& image, int times) {
    // The counter is shared, so copies of the hook count down together. At zero the hook returns
    // no value, which lets the normal read go ahead.
    auto left = std::make_shared<int>(times);
    image.hook = [left](uint64_t, void*, size_t, size_t*) -> std::optional<int32_t> {
        if (*left > 0) {
            --*left;
            return EINTR;
        }
        return std::nullopt;
    };
}

// Changes what the reader sees of `block` from its second read on.
void changeApfsBlockLater(ApfsTestImage& image, uint64_t block) {
    auto reads = std::make_shared<int>(0);
    ApfsTestImage* self = &image;
    image.hook = [self, block, reads](uint64_t offset, void* buffer, size_t count,
                                      size_t* done) -> std::optional<int32_t> {
        // Reads of other blocks are passed on without being counted, because || stops at the first
        // true condition. The first read of the block is also genuine; later ones get a copy with
        // one bit changed while the image stays as it is.
        if (offset != block * kBlock || ++*reads < 2) return std::nullopt;
        const std::vector<uint8_t> b = self->block(block);
        std::memcpy(buffer, b.data(), count);
        static_cast<uint8_t*>(buffer)[1000] ^= 0x01;
        *done = count;
        return 0;
    };
}

TEST(ApfsFreeMapTest, RefusesWhatItCannotVouchFor) {
    // Damage and contradictions give EIO, sound containers the reader does not handle give
    // ENOTSUP, and content that changes between two reads gives ESTALE.
    const std::vector<ApfsRefusal> refusals = {
        {"block 0 with a patched byte", [](ApfsTestImage& i) { damageApfsBlock(i, 0); }, EIO},
        {"a newer checkpoint superblock that is damaged",
         [](ApfsTestImage& i) {
             std::vector<uint8_t> newer = i.block(i.checkpointSuperblock());
             store_le64(newer.data() + 16, load_le64(newer.data() + 16) + 1);
             // The raised transaction number makes this the newest superblock, but its checksum is
             // the old one. Falling back to the older valid superblock could give an outdated map,
             // so EIO is expected.
             i.putBlock(i.checkpointSuperblock() + 1, newer, false);
         },
         EIO},
        {"not a container", [](ApfsTestImage& i) { i.edit(0, [](uint8_t* b) { b[32] = 'X'; }); }, ENOTSUP},
        {"an encrypted volume",
         [](ApfsTestImage& i) {
             i.edit(i.volumeSuperblock(), [](uint8_t* v) { store_le64(v + 264, load_le64(v + 264) & ~uint64_t{1}); });
         },
         ENOTSUP},
        {"an object map with a snapshot",
         [](ApfsTestImage& i) {
             i.edit(load_le64(i.block(0).data() + 160), [](uint8_t* m) { store_le32(m + 36, 1); });
         },
         ENOTSUP},
        {"an object stored encrypted",
         [](ApfsTestImage& i) {
             i.edit(i.volumeSuperblock(), [](uint8_t* v) { store_le32(v + 24, load_le32(v + 24) | 0x10000000u); });
         },
         ENOTSUP},
        {"an unknown container feature",
         [](ApfsTestImage& i) { i.edit(i.checkpointSuperblock(), [](uint8_t* s) { store_le64(s + 64, 3); }); },
         ENOTSUP},
        {"a chunk without bitmap that is not all free",
         [](ApfsTestImage& i) { i.edit(i.chunkInfoBlock(), [](uint8_t* c) { store_le64(c + 40 + 24, 0); }); }, EIO},
        {"a space manager whose free count disagrees",
         [](ApfsTestImage& i) {
             // One block too few is enough: the chunks' free blocks no longer add up to the
             // manager's total.
             i.edit(i.spaceManager(), [](uint8_t* s) { store_le64(s + 72, load_le64(s + 72) - 1); });
         },
         EIO},
        {"block 0 changed during the scan", [](ApfsTestImage& i) { changeApfsBlockLater(i, 0); }, ESTALE},
        {"the superblock changed during the scan",
         [](ApfsTestImage& i) { changeApfsBlockLater(i, i.checkpointSuperblock()); }, ESTALE},
        {"a read interrupted 1025 times", [](ApfsTestImage& i) { interruptFirstRequest(i, 1025); }, ENOBUFS},
        {"a read failing without a code",
         [](ApfsTestImage& i) {
             // A negative result is not an errno value, so it must not reach the caller as it is.
             i.hook = [](uint64_t, void*, size_t, size_t*) -> std::optional<int32_t> { return -3; };
         },
         EIO},
        {"a read failing with its own code",
         [](ApfsTestImage& i) {
             i.hook = [](uint64_t, void*, size_t, size_t*) -> std::optional<int32_t> { return EACCES; };
         },
         EACCES},
        {"a read that delivers nothing",
         [](ApfsTestImage& i) {
             i.hook = [](uint64_t, void*, size_t, size_t* done) -> std::optional<int32_t> {
                 *done = 0;
                 // Success with zero bytes makes no progress; retrying it as a short read might
                 // never end.
                 return 0;
             };
         },
         EIO},
    };
    for (const ApfsRefusal& r : refusals) {
        SCOPED_TRACE(r.name);
        // A new image per case, since the edits and hooks of one would affect the next.
        ApfsTestImage image;
        r.arrange(image);
        ScopedMap map;
        EXPECT_EQ(buildApfsMap(image, map), r.code);
        EXPECT_TRUE(mapIsZero(map.map));
    }
}

TEST(ApfsFreeMapTest, InterruptedAndShortReadsAreRetried) {
    ApfsTestImage image;
    ScopedMap plain;
    ASSERT_EQ(buildApfsMap(image, plain), 0);
    // 1024 interruptions are the most a request survives; one more is refused in the test above.
    interruptFirstRequest(image, 1024);
    ScopedMap interrupted;
    ASSERT_EQ(buildApfsMap(image, interrupted), 0);
    EXPECT_EQ(interrupted.map.totalBytes, plain.map.totalBytes);
    // At most 512 bytes per call.
    image.hook = [&image](uint64_t offset, void* buffer, size_t count, size_t* done) -> std::optional<int32_t> {
        // A 4096-byte block now takes eight calls, so the reader has to continue in mid-block:
        // offset 4608 is byte 512 of block 1.
        const size_t n = std::min<size_t>(count, 512);
        const std::vector<uint8_t> b = image.block(offset / kBlock);
        std::memcpy(buffer, b.data() + offset % kBlock, n);
        *done = n;
        return 0;
    };
    ScopedMap piecemeal;
    ASSERT_EQ(buildApfsMap(image, piecemeal), 0);
    EXPECT_EQ(piecemeal.map.count, plain.map.count);
    EXPECT_EQ(piecemeal.map.totalBytes, plain.map.totalBytes);
}

TEST(ApfsFreeMapTest, CancellationStopsAtTheNextCheck) {
    ApfsTestImage image;
    int reads = 0;
    image.hook = [&reads](uint64_t, void*, size_t, size_t*) -> std::optional<int32_t> {
        ++reads;
        return std::nullopt;
    };
    int checks = 0;
    image.cancel = [&checks] {
        ++checks;
        return 0;
    };
    ScopedMap whole;
    ASSERT_EQ(buildApfsMap(image, whole), 0);
    // With at least four checks, the cancellation points used below (1, half and last but one) are
    // all different; four checks give 1, 2 and 3.
    ASSERT_GT(checks, 3);

    image.cancel = [] { return 1; };
    reads = 0;
    ScopedMap before;
    EXPECT_EQ(buildApfsMap(image, before), ECANCELED);
    // The first check has to come before the first read.
    EXPECT_EQ(reads, 0);
    EXPECT_TRUE(mapIsZero(before.map));
    // Cancelled part of the way, up to the last check (before the stability re-read).
    for (int after : {1, checks / 2, checks - 1}) {
        SCOPED_TRACE(after);
        int asked = 0;
        // Lets `after` checks pass and cancels at the next. The count of after + 1 then shows that
        // the reader stopped at once and did not ask again.
        image.cancel = [&asked, after] { return ++asked > after ? 1 : 0; };
        ScopedMap during;
        EXPECT_EQ(buildApfsMap(image, during), ECANCELED);
        EXPECT_EQ(asked, after + 1);
        EXPECT_TRUE(mapIsZero(during.map));
    }
}

TEST(ApfsFreeMapTest, RefusesBadArgumentsAndTheMainThread) {
    ApfsTestImage image;
    TVMTVCFreeMapSource source = image.source();
    ScopedMap map;
    EXPECT_EQ(tvm_tvc_apfs_free_map(nullptr, &map.map), EINVAL);
    EXPECT_EQ(tvm_tvc_apfs_free_map(&source, nullptr), EINVAL);
    TVMTVCFreeMapSource noRead = source;
    noRead.read = nullptr;
    EXPECT_EQ(tvm_tvc_apfs_free_map(&noRead, &map.map), EINVAL);
    // 4095 is one byte short of a block, and 2^63 is more than a signed 64-bit file offset can
    // express.
    for (uint64_t length : {uint64_t{4095}, uint64_t{1} << 63}) {
        TVMTVCFreeMapSource small = source;
        small.length = length;
        EXPECT_EQ(tvm_tvc_apfs_free_map(&small, &map.map), EINVAL) << length;
        EXPECT_TRUE(mapIsZero(map.map));
    }

    // Makes the test's thread count as the main thread until the scope ends, also when an
    // assertion leaves early. It comes after the argument checks, which need a thread that is
    // allowed to read.
    struct MainThreadHere {
        MainThreadHere() { MainThread::registerCurrent(); }
        ~MainThreadHere() { MainThread::unregister(); }
    } mainThread;
    // A non-zero count shows that the refusal itself clears the map, and that it was not merely
    // empty from before.
    map.map.count = 7;
    EXPECT_EQ(tvm_tvc_apfs_free_map(&source, &map.map), EDEADLK);
    EXPECT_TRUE(mapIsZero(map.map));
}

}  // namespace
}  // namespace tessarine
