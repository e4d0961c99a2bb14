/*
 * Generates HFS+ images with an external script, builds their free-space maps through the support
 * helpers and compares the result with the JSON layout the script prints. The garbage test goes
 * further: it overwrites what the map calls free, then lets an external checker judge the volume
 * and copy the files out, so a used block reported as free shows up as damage. The other tests
 * interrupt, damage, fail or cancel the source and look at the returned errno value and at the
 * map, which must be all zero after a failure. Each test first looks for the external programs and
 * skips when one is missing.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/interface/c/tvm_tvc.h"
#include "tests/engine/creation/freemap/freemap_support.h"
#include "tests/support/loop_mount.h"
#include "tests/support/temporary_folder.h"

namespace {

using tessarine::freemap_testing::buildMap;
using tessarine::freemap_testing::expectSoundMap;
using tessarine::freemap_testing::fillFreeWithGarbage;
using tessarine::freemap_testing::ImageSource;
using tessarine::freemap_testing::mapIsZero;
using tessarine::freemap_testing::patchImage;
using tessarine::freemap_testing::randomContent;
using tessarine::freemap_testing::ScopedMap;
using tessarine::testing::programExists;
using tessarine::testing::runProgram;
using tessarine::testing::TemporaryFolder;

const std::string kHfsFixtures = std::string(TESSARINE_FIXTURES_DIR) + "/hfsplus/";
// 33,554,432 bytes. The generator gets this as its size option and expectSoundMap as the image's
// length, so the two have to stay the same number.
constexpr uint64_t kHfsImageSize = 32u << 20;

// Returns the text for GTEST_SKIP, naming the first missing program, or an empty string when all
// five are found.
std::string hfsToolsMissing() {
    for (const char* tool : {"python3", "hpfsck", "hpmount", "hpcopy", "hpumount"})
        if (!programExists(tool)) return std::string("needs ") + tool + " (Debian packages python3, hfsplus)";
    return {};
}

// A generated volume: its image and the generator's account of its layout.
struct HfsImage {
    std::string path;
    // Stays null when the generator exits with an error and becomes a discarded value when its
    // output is no JSON, since parsing runs with exceptions off. is_object() is false for both, so
    // tests assert it before they read a key.
    nlohmann::json layout;
};

// Runs the generator; `extra` are its options after the image and size.
HfsImage makeHfsImage(const TemporaryFolder& folder, const std::string& name, std::vector<std::string> extra) {
    HfsImage image{folder.file(name), {}};
    std::vector<std::string> argv = {"python3", kHfsFixtures + "make_hfsplus.py", image.path, "--size",
                                     std::to_string(kHfsImageSize)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string output;
    if (runProgram(argv, &output) == 0) image.layout = nlohmann::json::parse(output, nullptr, false);
    return image;
}

// hpfsck passes the volume and, when names are given, hpcopy copies each into `into`.
bool hfsCheckerPasses(const std::string& image, const std::string& into = {},
                      const std::vector<std::string>& names = {}) {
    std::vector<std::string> argv = {"python3", kHfsFixtures + "check_hfsplus.py", image};
    // Without names the checker only judges the image and `into` is not used.
    if (!names.empty()) {
        argv.push_back("--extract");
        argv.push_back(into);
        argv.insert(argv.end(), names.begin(), names.end());
    }
    std::string report;
    const int status = runProgram(argv, &report);
    // The report is recorded here as a non-fatal failure, so a caller's ASSERT_TRUE can stop the
    // test with the checker's own words already in the log.
    if (status != 0) ADD_FAILURE() << report;
    return status == 0;
}

std::string hfsFileContent(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Reads a big-endian 32-bit field that lies `at` bytes into the volume header, which itself starts
// 1024 bytes after the volume's base. Bytes 00 00 1F 40 give 8000; bytes that cannot be read stay
// zero.
uint32_t hfsHeaderField(const std::string& image, uint64_t volumeBase, uint64_t at) {
    std::ifstream file(image, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(volumeBase + 1024 + at));
    unsigned char bytes[4] = {};
    file.read(reinterpret_cast<char*>(bytes), sizeof(bytes));
    // The bytes are widened to unsigned before the shift: promoted to int instead, a first byte of
    // 0x80 or more would be shifted into the sign bit.
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

struct HfsVariant {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    std::vector<std::string> options;
};

class HfspGarbage : public ::testing::TestWithParam<HfsVariant> {};

// Every free extent of each variant is overwritten with 0xA5; hpfsck still
// passes and every file reads back unchanged. The total is the header's
// freeBlocks, and the extents keep clear of the header, the allocation and
// extents files and the volume's last 1024 bytes.
TEST_P(HfspGarbage, InEveryFreeExtentLeavesTheVolumeAndItsFilesIntact) {
    if (const std::string missing = hfsToolsMissing(); !missing.empty()) GTEST_SKIP() << missing;
    const HfsVariant& variant = GetParam();
    TemporaryFolder folder;
    const std::string files = folder.file("files");
    ASSERT_EQ(runProgram({"mkdir", files}), 0);
    std::vector<std::string> names;
    std::vector<std::string> contents;
    for (size_t i = 0; i < 6; ++i) {
        names.push_back("file" + std::to_string(i) + ".bin");
        // The lengths are 0, 37511, 76044 and so on up to 197775: one empty file, and five whose
        // last block is only partly used at each block size tested. The seeds differ, so files
        // mixed up with each other would not compare equal.
        contents.push_back(randomContent(i * 37'000 + i * i * 511, static_cast<unsigned>(i + 1)));
        // The stream is a temporary and closes at the end of the statement, so the content is on
        // file before the generator reads the folder.
        std::ofstream(files + "/" + names.back(), std::ios::binary) << contents.back();
    }
    std::vector<std::string> options = variant.options;
    options.insert(options.end(), {"--files", files});
    const HfsImage image = makeHfsImage(folder, "volume.img", options);
    ASSERT_TRUE(image.layout.is_object()) << "generator failed";
    // Passing the checker before the overwriting shows that a failure after it comes from the
    // garbage and not from the generator.
    ASSERT_TRUE(hfsCheckerPasses(image.path));

    ScopedMap map;
    ASSERT_EQ(buildMap(image.path, map), 0);
    expectSoundMap(map.map, kHfsImageSize);
    const uint64_t base = image.layout["base"];
    const uint64_t blockSize = image.layout["blockSize"];
    EXPECT_EQ(map->unitSize, blockSize);
    EXPECT_EQ(map->fatBits, 0u);
    // freeBlocks sits 48 bytes into the header. The total is held against the image's own field
    // and, below, against the generator's count.
    EXPECT_EQ(map->totalBytes, uint64_t{hfsHeaderField(image.path, base, 48)} * blockSize);
    EXPECT_EQ(map->totalBytes, image.layout["freeBlocks"].get<uint64_t>() * blockSize);
    const uint64_t volumeEnd = base + image.layout["volumeSize"].get<uint64_t>();
    // Byte ranges with an exclusive end. The first runs from the image's start through the
    // 512-byte header at base + 1024, which for a wrapped volume takes in everything ahead of the
    // embedded one.
    std::vector<std::pair<uint64_t, uint64_t>> metadata = {{0, base + 1536}, {volumeEnd - 1024, volumeEnd}};
    // The layout gives extents as a first block and a block count. With base 0 and blocks of 4096
    // bytes, [10, 3] becomes the bytes from 40960 to 53248.
    for (const auto& extent : image.layout["allocationExtents"])
        metadata.emplace_back(base + extent[0].get<uint64_t>() * blockSize,
                              base + (extent[0].get<uint64_t>() + extent[1].get<uint64_t>()) * blockSize);
    const auto& extentsFile = image.layout["extentsFile"];
    metadata.emplace_back(base + extentsFile[0].get<uint64_t>() * blockSize,
                          base + (extentsFile[0].get<uint64_t>() + extentsFile[1].get<uint64_t>()) * blockSize);
    for (uint64_t i = 0; i < map->count; ++i) {
        for (const auto& [start, end] : metadata) {
            // Touching is allowed: a free extent may end exactly where metadata starts, or start
            // where it ends.
            EXPECT_TRUE(map->extents[i].offset >= end || map->extents[i].offset + map->extents[i].length <= start)
                << "extent " << i << " overlaps [" << start << ", " << end << ")";
        }
    }
    // The files sit apart from each other, with a few gaps among the metadata.
    EXPECT_LE(map->count, 12 + image.layout["allocationExtents"].size());

    fillFreeWithGarbage(image.path, map.map);
    const std::string copies = folder.file("copies");
    ASSERT_EQ(runProgram({"mkdir", copies}), 0);
    // This second run also copies the files out. They are compared with the contents kept in
    // memory, not with the folder the generator read.
    ASSERT_TRUE(hfsCheckerPasses(image.path, copies, names));
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(hfsFileContent(copies + "/" + names[i]), contents[i]) << names[i];
}

// A fork in the volume header has room for eight extents and the rest go to the extents B-tree, so
// 12 leave 4 there, 20 leave 12 and 500 leave 492.
INSTANTIATE_TEST_SUITE_P(
    Variants, HfspGarbage,
    ::testing::Values(HfsVariant{"plain", {"--variant", "plain"}},
                      HfsVariant{"plain_512_byte_blocks", {"--variant", "plain", "--block-size", "512"}},
                      HfsVariant{"journaled", {"--variant", "journaled"}},
                      HfsVariant{"hfsx", {"--variant", "hfsx", "--block-size", "2048"}},
                      HfsVariant{"wrapped", {"--variant", "wrapped"}},
                      // Twelve extents, four of them in the extents B-tree.
                      HfsVariant{"allocation_file_spilling", {"--alloc-extents", "12"}},
                      // 500 extents: an extents B-tree of two levels.
                      HfsVariant{"allocation_file_in_a_two_level_tree", {"--alloc-extents", "500"}},
                      HfsVariant{"wrapped_allocation_file_spilling",
                                 {"--variant", "wrapped", "--alloc-extents", "20"}}),
    [](const ::testing::TestParamInfo<HfsVariant>& info) { return std::string(info.param.name); });

TEST(HfspFreeMap, AnEmptyVolumeIsAFewExtentsAndInterruptedReadsAreRetried) {
    if (const std::string missing = hfsToolsMissing(); !missing.empty()) GTEST_SKIP() << missing;
    TemporaryFolder folder;
    const HfsImage image = makeHfsImage(folder, "empty.img", {"--variant", "journaled"});
    ASSERT_TRUE(image.layout.is_object());
    ImageSource source(image.path);
    // Each real read is now preceded by one EINTR, so the build returns 0 only if it asks again
    // after an interruption.
    source.interruptEveryRead = true;
    ScopedMap map;
    ASSERT_EQ(buildMap(source, map), 0);
    // Without this check the test would also pass if no read had been interrupted.
    EXPECT_GT(source.interruptions, 0);
    // The gap the generator leaves before the catalog, and everything behind
    // the catalog up to the block of the alternate header.
    ASSERT_EQ(map->count, 2u);
    EXPECT_EQ(map->totalBytes, image.layout["freeBlocks"].get<uint64_t>() * 4096);
    // The last block holds the alternate header and is in use, so the final extent ends at
    // 33,550,336, one block short of the image's end.
    EXPECT_EQ(map->extents[1].offset + map->extents[1].length, kHfsImageSize - 4096);
}

struct HfsRefusal {
    const char* name;
    std::vector<std::string> options;
    int expected;
    // Bytes written over the generated image, at an offset from the volume header.
    uint64_t patchAt = 0;
    // Empty for cases whose damage comes from the generator's options alone; nothing is written
    // then.
    std::vector<unsigned char> patch = {};
};

// Patches are big-endian header bytes. Byte 6 holds attribute bits 15 to 8, so 0x41 sets bit 14
// and keeps bit 8, the clean unmount mark; otherwise the case could be refused for the wrong
// reason. The block size patch 00 00 30 00 is 12288, which is no power of two.
TEST(HfspFreeMap, EachDamageOrVariantAnswersItsCodeWithTheMapLeftEmpty) {
    if (const std::string missing = hfsToolsMissing(); !missing.empty()) GTEST_SKIP() << missing;
    const std::vector<HfsRefusal> refusals = {
        {"not cleanly unmounted (attribute bit 8 clear)", {"--break", "unmounted"}, EIO},
        {"HFSX with version 4", {"--break", "hfsx-version-4"}, ENOTSUP},
        {"wrapped volume whose embedded extent is free in the wrapper's bitmap",
         {"--variant", "wrapped", "--break", "wrapper-bitmap"},
         EIO},
        {"allocation file whose overflow record is missing",
         {"--alloc-extents", "12", "--break", "overflow-missing"},
         EIO},
        {"bitmap that marks a block of the allocation file free", {"--break", "bitmap-frees-allocation-file"}, EIO},
        {"free count that is not the bitmap's", {"--break", "free-count"}, EIO},
        {"last mounted by a check that did not finish", {}, EIO, 8, {'F', 'S', 'K', '!'}},
        {"marked inconsistent (attribute bit 14)", {}, EIO, 6, {0x41}},
        {"block size that is no power of two", {}, EIO, 40, {0, 0, 0x30, 0}},
        {"wrapper embedding neither HFS+ nor HFSX", {"--variant", "wrapped"}, ENOTSUP, 124, {'B', 'D'}},
    };
    for (const HfsRefusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        TemporaryFolder folder;
        const HfsImage image = makeHfsImage(folder, "refused.img", refusal.options);
        ASSERT_TRUE(image.layout.is_object());
        // The wrapper's block holds its embedded signature; a bare volume's header is at 1024 of the volume.
        const uint64_t header =
            image.layout.contains("wrapperBitmap") ? 1024 : image.layout["base"].get<uint64_t>() + 1024;
        // The offset counts from the chosen header: 40 lands at byte 1064 of a bare volume with
        // base 0, and 124 at byte 1148 of a wrapped image, inside the wrapper's own block.
        if (!refusal.patch.empty()) patchImage(image.path, header + refusal.patchAt, refusal.patch);
        ScopedMap map;
        EXPECT_EQ(buildMap(image.path, map), refusal.expected);
        EXPECT_TRUE(mapIsZero(map.map));
    }

    TemporaryFolder folder;
    const HfsImage image = makeHfsImage(folder, "sound.img", {"--alloc-extents", "12"});
    ImageSource failing(image.path);
    // A negative answer is no errno value. The image itself is undamaged, so the EIO expected
    // below can only stem from the callback's answer.
    failing.answer = -3;
    ScopedMap map;
    EXPECT_EQ(buildMap(failing, map), EIO);
    EXPECT_TRUE(mapIsZero(map.map));
}

// Cancelled after a few reads: in the header, the extents B-tree and the
// bitmap of a volume whose allocation file spills into that tree.
TEST(HfspFreeMap, CancellationAnswersEcanceledAtTheNextCheckWithTheMapLeftEmpty) {
    if (const std::string missing = hfsToolsMissing(); !missing.empty()) GTEST_SKIP() << missing;
    TemporaryFolder folder;
    // Thirty extents leave 22 for the B-tree, and 512-byte blocks make 65,536 blocks with a bitmap
    // of 8192 bytes, so there is reading to cancel in each stage.
    const HfsImage image = makeHfsImage(folder, "cancelled.img", {"--alloc-extents", "30", "--block-size", "512"});
    ASSERT_TRUE(image.layout.is_object());
    ImageSource whole(image.path);
    ScopedMap complete;
    ASSERT_EQ(buildMap(whole, complete), 0);
    // The loop below steps by a sixth of the reads of a full run. With fewer than six the step
    // would be 0 and the loop would not end; 20 reads give a step of 3 and the values 0, 3, 6 up
    // to 18.
    ASSERT_GT(whole.reads, 6);
    for (long after = 0; after < whole.reads; after += whole.reads / 6) {
        SCOPED_TRACE(after);
        ImageSource source(image.path);
        source.cancelAfterReads = after;
        ScopedMap map;
        EXPECT_EQ(buildMap(source, map), ECANCELED);
        EXPECT_TRUE(mapIsZero(map.map));
        // With `after` at 0 the first question is already answered with cancel, so not one read
        // may happen; later rounds allow no read beyond the limit.
        EXPECT_LE(source.reads, after);
    }
}

}  // namespace
