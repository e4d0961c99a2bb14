/*
 * Exercises the free-space map call where it must refuse, retry, stop or clean up. Damaged and
 * unsupported images, bad arguments, failing reads, cancellation and a call on the main thread
 * each have to give their own error code, and where a map was passed in for them, it is mostly
 * checked to be all zero afterwards. Images are made with the mkfs tools or left as zeros and then
 * patched; ImageSource feeds them to the call, counts the reads and can make them fail. A wipe
 * observer checks that extents and image buffers are zeroed when they are given up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/interface/c/tvm_tvc.h"
#include "tests/engine/creation/freemap/freemap_support.h"
#include "tests/support/interface_support.h"
#include "tests/support/loop_mount.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/wipe_observer.h"

namespace {

using tessarine::ScopedWipeObserver;
using tessarine::freemap_testing::buildMap;
using tessarine::freemap_testing::ImageSource;
using tessarine::freemap_testing::mapIsZero;
using tessarine::freemap_testing::patchImage;
using tessarine::freemap_testing::ScopedMap;
using tessarine::testing::programExists;
using tessarine::testing::runProgram;
using tessarine::testing::ScopedMainThread;
using tessarine::testing::TemporaryFolder;

std::string refusalToolsMissing() {
    for (const char* tool : {"mkfs.fat", "mkfs.exfat", "dump.exfat", "truncate"})
        if (!programExists(tool)) return std::string("needs ") + tool;
    return {};
}

// Runs `format` with the image's path added as its last argument. Passing {"true"} formats
// nothing, since that program ignores its arguments and succeeds, so the image stays a file of
// zeros.
bool makeImage(const std::string& image, const char* size, std::vector<std::string> format) {
    if (runProgram({"truncate", "-s", size, image}) != 0) return false;
    format.push_back(image);
    return runProgram(format) == 0;
}

// What dump.exfat reports of one field, as a number.
uint64_t exfatDumpField(const std::string& image, const std::string& label) {
    // `label` is used as a regular expression, so brackets in a field's name must be escaped by
    // the caller. A field that is not found gives UINT64_MAX.
    std::string report;
    runProgram({"dump.exfat", image}, &report);
    std::smatch found;
    if (!std::regex_search(report, found, std::regex(label + R"(:\s*(\d+))"))) return UINT64_MAX;
    return std::stoull(found[1]);
}

// The byte of the allocation bitmap that holds the bitmap's own first cluster, and its bit.
std::pair<uint64_t, unsigned> exfatBitmapOwnBit(const std::string& image) {
    const uint64_t sectorBits = exfatDumpField(image, R"(Sector Size Bits)");
    // The dump gives sizes as powers of two: 9 sector bits and 3 sector-per-cluster bits make 12,
    // a cluster of 4096 bytes.
    const uint64_t clusterBits = exfatDumpField(image, R"(Sector per Cluster bits)") + sectorBits;
    const uint64_t heap = exfatDumpField(image, R"(Cluster Heap Offset \(sector offset\))") << sectorBits;
    const uint64_t first = exfatDumpField(image, R"(Bitmap start cluster)");
    // exFAT numbers its clusters from 2, so cluster 2 lies at the start of the heap and has bit 0
    // of the bitmap.
    const uint64_t bitmap = heap + ((first - 2) << clusterBits);
    // With the heap at 1048576, 4096-byte clusters and first cluster 11, the bitmap starts at
    // 1048576 + 9 * 4096 = 1085440. Its own first cluster is then bit 9: byte 1085441, bit 1.
    return {bitmap + (first - 2) / 8, static_cast<unsigned>((first - 2) % 8)};
}

std::vector<unsigned char> readBytes(const std::string& image, uint64_t offset, size_t count) {
    // Zero-filled at the start, so whatever a short or failed read does not deliver stays zero.
    std::vector<unsigned char> bytes(count);
    std::ifstream file(image, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    return bytes;
}

// A boot sector of a tiny FAT12 volume: 512-byte sectors, one reserved, one
// FAT of one sector, a root directory of one sector, `totalSectors` in all.
std::vector<unsigned char> tinyFatBootSector(uint16_t totalSectors) {
    std::vector<unsigned char> boot(512, 0);
    // FAT stores its numbers with the low byte first: 0x00, 0x02 is 0x0200, or 512.
    boot[11] = 0x00, boot[12] = 0x02;  // bytes per sector
    boot[13] = 1;                      // sectors per cluster
    boot[14] = 1;                      // reserved sectors
    boot[16] = 1;                      // FATs
    // A root entry takes 32 bytes, so 16 of them fill exactly one 512-byte sector.
    boot[17] = 16;                     // root entries
    boot[19] = static_cast<unsigned char>(totalSectors), boot[20] = static_cast<unsigned char>(totalSectors >> 8);
    boot[22] = 1;  // sectors per FAT
    boot[510] = 0x55, boot[511] = 0xAA;
    return boot;
}

// One way to be refused: how the image is made, how its source misbehaves, and the code the call
// must answer.
struct Refusal {
    const char* name;
    // Makes the image in the folder; false when a tool failed.
    std::function<bool(const std::string& image)> make;
    int expected;
    // Applied to the source before the map is asked for; by default it changes nothing, so the
    // image alone causes the refusal.
    std::function<void(ImageSource&)> behaviour = [](ImageSource&) {};
};

TEST(FreeMapRefusals, EachDamageOrVariantAnswersItsCodeWithTheMapLeftEmpty) {
    if (const std::string missing = refusalToolsMissing(); !missing.empty()) GTEST_SKIP() << missing;
    auto fat16 = [](const std::string& image) { return makeImage(image, "16M", {"mkfs.fat", "-F", "16"}); };
    auto exfat = [](const std::string& image) { return makeImage(image, "16M", {"mkfs.exfat"}); };
    const std::vector<Refusal> refusals = {
        {"511-byte image", [](const std::string& image) { return makeImage(image, "511", {"true"}); }, EINVAL},
        {"no 0x55AA", [](const std::string& image) { return makeImage(image, "1M", {"true"}); }, ENOTSUP},
        {"boot sector that is no FAT's",
         [](const std::string& image) {
             if (!makeImage(image, "1M", {"true"})) return false;
             // Only the signature is added. The fields that describe the volume stay zero, so this
             // gets past the signature and is turned down for its content.
             patchImage(image, 510, {0x55, 0xAA});
             return true;
         },
         ENOTSUP},
        {"small image read as FAT, claiming more sectors than it holds",
         [](const std::string& image) {
             // 1536 bytes are three sectors, while the boot sector written next claims five.
             if (!makeImage(image, "1536", {"true"})) return false;
             patchImage(image, 0, tinyFatBootSector(5));
             return true;
         },
         EIO},
        {"FAT claiming more sectors than the image holds",
         [&](const std::string& image) {
             // The cut comes after formatting, so the boot sector still describes the full 16 MiB.
             return fat16(image) && runProgram({"truncate", "-s", "12M", image}) == 0;
         },
         EIO},
        {"FAT32 with too few clusters to be FAT32",
         [](const std::string& image) {
             // With 4096-byte sectors 64 MiB hold at most 16384 clusters, fewer than the 65525
             // that FAT32 starts at.
             return makeImage(image, "64M", {"mkfs.fat", "-F", "32", "-S", "4096"});
         },
         ENOTSUP},
        {"exFAT with a wrong boot checksum",
         [&](const std::string& image) {
             if (!exfat(image)) return false;
             // Byte 200 of the second sector: the boot checksum covers it, but it is outside the
             // boot sector's own fields, which stay valid.
             patchImage(image, 512 + 200, {0x5A});
             return true;
         },
         EIO},
        {"exFAT revision 1.01",
         [&](const std::string& image) {
             if (!exfat(image)) return false;
             // Offset 104 is the minor half of the revision, so 1.00 becomes 1.01. The answer is
             // ENOTSUP, not the EIO given for damage.
             patchImage(image, 104, {1});
             return true;
         },
         ENOTSUP},
        {"exFAT marked dirty",
         [&](const std::string& image) {
             if (!exfat(image)) return false;
             // Bit 1 of the volume flags marks the volume dirty. The boot checksum leaves these
             // flags out, so it still matches and the EIO comes from the flag.
             patchImage(image, 106, {2});
             return true;
         },
         EIO},
        {"exFAT bitmap marking its own cluster free",
         [&](const std::string& image) {
             if (!exfat(image)) return false;
             const auto [offset, bit] = exfatBitmapOwnBit(image);
             const unsigned char byte = readBytes(image, offset, 1)[0];
             // The bit has to be set beforehand. If it is not, the computed place is wrong or
             // clearing it would change nothing, so the case fails instead of passing for another
             // reason.
             if ((byte >> bit & 1) == 0) return false;
             // Clears the one bit and keeps the other seven, which belong to neighbouring
             // clusters: 0xFF with bit 1 becomes 0xFD.
             patchImage(image, offset, {static_cast<unsigned char>(byte & ~(1u << bit))});
             return true;
         },
         EIO},
        {"read answering -3", fat16, EIO, [](ImageSource& source) { source.answer = -3; }},
        {"read answering EACCES", exfat, EACCES, [](ImageSource& source) { source.answer = EACCES; }},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        TemporaryFolder folder;
        const std::string image = folder.file("volume.img");
        ASSERT_TRUE(refusal.make(image));
        ImageSource source(image);
        refusal.behaviour(source);
        const TVMTVCFreeMapSource record = source.source();
        ScopedMap map;
        map.map.count = 7;  // whatever the map held before is cleared
        // A positive errno from the read callback comes back as it is, as with EACCES, while the
        // negative -3 is turned into EIO.
        EXPECT_EQ(tvm_tvc_filesystem_free_map(&record, &map.map), refusal.expected);
        EXPECT_TRUE(mapIsZero(map.map));
    }
}

TEST(FreeMapRefusals, MissingArgumentsAreInvalid) {
    TemporaryFolder folder;
    const std::string image = folder.file("volume.img");
    ASSERT_TRUE(makeImage(image, "1M", {"true"}));
    ImageSource source(image);
    TVMTVCFreeMapSource record = source.source();
    ScopedMap map;
    EXPECT_EQ(tvm_tvc_filesystem_free_map(nullptr, &map.map), EINVAL);
    EXPECT_EQ(tvm_tvc_filesystem_free_map(&record, nullptr), EINVAL);
    record.length = UINT64_MAX;  // negative as a signed length
    EXPECT_EQ(tvm_tvc_filesystem_free_map(&record, &map.map), EINVAL);
    // Restores the valid length, so that the absent callback is the only thing wrong in the next
    // call.
    record = source.source();
    record.read = nullptr;
    EXPECT_EQ(tvm_tvc_filesystem_free_map(&record, &map.map), EINVAL);
    // The arguments are judged before the image is touched.
    EXPECT_EQ(source.reads, 0);
}

TEST(FreeMapReads, InterruptedReadsAreAskedAgainAndGiveTheSameMap) {
    if (const std::string missing = refusalToolsMissing(); !missing.empty()) GTEST_SKIP() << missing;
    TemporaryFolder folder;
    for (const auto& format :
         {std::vector<std::string>{"mkfs.fat", "-F", "16"}, std::vector<std::string>{"mkfs.exfat"}}) {
        SCOPED_TRACE(format[0]);
        const std::string image = folder.file(format[0] + ".img");
        ASSERT_TRUE(makeImage(image, "16M", format));
        ScopedMap plain, interrupted;
        ASSERT_EQ(buildMap(image, plain), 0);
        ImageSource source(image);
        source.interruptEveryRead = true;
        ASSERT_EQ(buildMap(source, interrupted), 0);
        EXPECT_EQ(source.interruptions, source.reads);
        // Must hold before the extents are compared, because the comparison takes its length from
        // the plain map and would run past a shorter one.
        ASSERT_EQ(interrupted->count, plain->count);
        EXPECT_EQ(interrupted->totalBytes, plain->totalBytes);
        EXPECT_EQ(std::memcmp(interrupted->extents, plain->extents, plain->count * sizeof(TVMTVCFreeExtent)), 0);
    }
}

TEST(FreeMapCancellation, AnsweredAtTheNextCheckWithTheMapLeftEmpty) {
    if (const std::string missing = refusalToolsMissing(); !missing.empty()) GTEST_SKIP() << missing;
    TemporaryFolder folder;
    struct Case {
        const char* name;
        std::vector<std::string> format;
        const char* size;
    };
    // Large enough that the FAT or the directory and bitmap take several reads.
    for (const Case& c : {Case{"FAT32", {"mkfs.fat", "-F", "32", "-s", "1"}, "300M"},
                          Case{"exFAT", {"mkfs.exfat", "-c", "4K"}, "1G"}}) {
        SCOPED_TRACE(c.name);
        const std::string image = folder.file(std::string(c.name) + ".img");
        ASSERT_TRUE(makeImage(image, c.size, c.format));
        // The read count can equal `after` only if the reader gets that far, so both images must
        // take at least five reads. Zero cancels before the first one.
        for (long after : {0L, 1L, 2L, 5L}) {
            SCOPED_TRACE(after);
            ScopedMap map;
            ImageSource source(image);
            source.cancelAfterReads = after;
            EXPECT_EQ(buildMap(source, map), ECANCELED);
            EXPECT_EQ(source.reads, after);  // nothing is read once cancelled
            EXPECT_TRUE(mapIsZero(map.map));
        }
    }
}

TEST(FreeMapRelease, WipesTheExtentsAndZeroesTheMapAlsoWhenEmpty) {
    if (const std::string missing = refusalToolsMissing(); !missing.empty()) GTEST_SKIP() << missing;
    TemporaryFolder folder;
    const std::string image = folder.file("volume.img");
    ASSERT_TRUE(makeImage(image, "16M", {"mkfs.fat", "-F", "16"}));
    ScopedMap map;
    ASSERT_EQ(buildMap(image, map), 0);
    ASSERT_GT(map->count, 0u);
    // Worked out before the release, which sets the count to zero.
    const size_t bytes = map->count * sizeof(TVMTVCFreeExtent);
    {
        // Created after the map is built and limited to this block, so wipes made while building
        // it are not counted.
        ScopedWipeObserver observer;
        tvm_tvc_free_map_release(&map.map);
        const auto wipes = observer.wipes(bytes);
        ASSERT_EQ(wipes.size(), 1u);
        EXPECT_TRUE(wipes[0].zeroed);
    }
    EXPECT_TRUE(mapIsZero(map.map));
    // The map is already zero here, so this shows that a second release is harmless, as is the
    // null pointer after it.
    tvm_tvc_free_map_release(&map.map);
    EXPECT_TRUE(mapIsZero(map.map));
    tvm_tvc_free_map_release(nullptr);
}

TEST(FreeMapRelease, EveryBufferThatHeldImageBytesIsWipedOnSuccessAndFailure) {
    if (const std::string missing = refusalToolsMissing(); !missing.empty()) GTEST_SKIP() << missing;
    TemporaryFolder folder;
    const std::string image = folder.file("volume.img");
    ASSERT_TRUE(makeImage(image, "16M", {"mkfs.exfat"}));
    // One bit per cluster, rounded up to whole bytes: 4001 clusters need (4001 + 7) / 8 = 501.
    const uint64_t bitmapBytes = (exfatDumpField(image, "Cluster Count") + 7) / 8;
    ImageSource whole(image);
    ScopedMap complete;
    // An undisturbed run, needed for its number of reads: the loop below uses that to cancel at
    // the very end.
    ASSERT_EQ(buildMap(whole, complete), 0);
    // Once without failure, once cancelled after the last read, with the bitmap in memory.
    for (long cancelAfter : {-1L, whole.reads}) {
        SCOPED_TRACE(cancelAfter);
        ScopedWipeObserver observer;
        ScopedMap map;
        ImageSource source(image);
        source.cancelAfterReads = cancelAfter;
        EXPECT_EQ(buildMap(source, map), cancelAfter < 0 ? 0 : ECANCELED);
        // The bitmap's copy with the header that keeps its length, wiped whole.
        const auto wipes = observer.wipes();
        // The size is strictly above the bitmap's, because the header is part of the same buffer,
        // and at most 64 bytes above it, so that larger unrelated buffers do not count.
        EXPECT_TRUE(std::any_of(wipes.begin(), wipes.end(), [&](const ScopedWipeObserver::Wipe& wipe) {
            return wipe.size > bitmapBytes && wipe.size <= bitmapBytes + 64 && wipe.zeroed;
        }));
    }
    // A refused image: the boot sector read by the entry point and by the FAT reader.
    const std::string zeros = folder.file("zeros.img");
    ASSERT_TRUE(makeImage(zeros, "1M", {"true"}));
    // A new observer, so the wipes seen in the loop do not add to the count of 512-byte buffers.
    ScopedWipeObserver observer;
    ScopedMap map;
    EXPECT_EQ(buildMap(zeros, map), ENOTSUP);
    const auto sectors = observer.wipes(512);
    EXPECT_EQ(sectors.size(), 2u);
    EXPECT_TRUE(std::all_of(sectors.begin(), sectors.end(), [](const auto& wipe) { return wipe.zeroed; }));
}

TEST(FreeMapThreads, TheMainThreadIsRefusedWithTheMapLeftEmpty) {
    TemporaryFolder folder;
    const std::string image = folder.file("volume.img");
    ASSERT_TRUE(makeImage(image, "1M", {"true"}));
    ImageSource source(image);
    const TVMTVCFreeMapSource record = source.source();
    ScopedMap map;
    // A non-zero field, so an all-zero map afterwards shows that the refusal itself cleared it.
    map.map.unitSize = 512;
    {
        // Makes the current thread count as the main thread until the end of the block, which the
        // second call below is also inside.
        ScopedMainThread mainThread;
        EXPECT_EQ(tvm_tvc_filesystem_free_map(&record, &map.map), EDEADLK);
        EXPECT_TRUE(mapIsZero(map.map));
        // The refusal comes before any read, so the main thread never waits on the image.
        EXPECT_EQ(source.reads, 0);
        // Another thread of the same process is not the main thread.
        int answer = -1;
        // Joined at once, so `answer` is written before it is checked and the captured record
        // outlives the thread.
        std::thread([&] {
            ScopedMap other;
            answer = tvm_tvc_filesystem_free_map(&record, &other.map);
        }).join();
        EXPECT_EQ(answer, ENOTSUP);  // an image of zeros: read, and no file system this reader takes
    }
}

}  // namespace
