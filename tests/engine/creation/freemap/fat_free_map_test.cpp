/*
 * Checks the free-space map of FAT12, FAT16 and FAT32 images against what fsck.fat and mdir say of
 * the same volumes. One test fragments each volume with mtools, fills the mapped extents with
 * garbage and expects a clean check and unchanged files; the other maps freshly formatted volumes,
 * where the exact place and length of the one extent can be worked out. Both run over the same
 * table of formats and skip when a tool is absent. Images are handled as plain files, so no mount
 * is involved.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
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
using tessarine::freemap_testing::randomContent;
using tessarine::freemap_testing::ScopedMap;
using tessarine::testing::programExists;
using tessarine::testing::runProgram;
using tessarine::testing::TemporaryFolder;

// Gives the first tool not found as a skip message; an empty string means the tests can run.
std::string fatToolsMissing() {
    for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "mdel", "mdir", "truncate"})
        if (!programExists(tool)) return std::string("needs ") + tool;
    return {};
}

// What fsck.fat -v reports of a volume.
struct FatToolFacts {
    uint64_t freeBytes = 0;
    uint64_t dataStart = 0;
    uint64_t clusterBytes = 0;
    uint64_t clusters = 0;
    // Set only after all three patterns have matched, so a caller that sees false must not use the
    // numbers, some of which may already be filled in.
    bool read = false;
};

FatToolFacts fatToolFacts(const std::string& image) {
    std::string report;
    // The exit status is left aside: the callers go by `read`, which depends on the report's text.
    runProgram({"fsck.fat", "-n", "-v", image}, &report);
    std::smatch found;
    FatToolFacts facts;
    const std::regex cluster(R"((\d+) bytes per cluster)"), data(R"(Data area starts at byte (\d+))"),
        usage(R"((\d+) files?, (\d+)/(\d+) clusters)");
    if (!std::regex_search(report, found, cluster)) return facts;
    facts.clusterBytes = std::stoull(found[1]);
    if (!std::regex_search(report, found, data)) return facts;
    facts.dataStart = std::stoull(found[1]);
    if (!std::regex_search(report, found, usage)) return facts;
    facts.clusters = std::stoull(found[3]);
    // The report counts used clusters, so the free ones are the difference. With "3 files, 10/100
    // clusters" and 2048 bytes per cluster this gives (100 - 10) * 2048 = 184320.
    facts.freeBytes = (facts.clusters - std::stoull(found[2])) * facts.clusterBytes;
    facts.read = true;
    return facts;
}

// The free bytes mdir reports ("16 726 016 bytes free"), or UINT64_MAX.
uint64_t mdirFreeBytes(const std::string& image) {
    std::string listing;
    runProgram({"mdir", "-i", image, "::"}, &listing);
    std::smatch found;
    if (!std::regex_search(listing, found, std::regex(R"(([\d ]+) bytes free)"))) return UINT64_MAX;
    std::string digits = found[1];
    // mdir groups digits with spaces, which std::stoull would take as the end of the number: "16
    // 726 016" would be read as 16.
    std::erase(digits, ' ');
    // The pattern also matches a run of spaces alone; std::stoull throws on the empty string that
    // leaves.
    return digits.empty() ? UINT64_MAX : std::stoull(digits);
}

struct FatCase {
    const char* name;
    const char* size;
    std::vector<std::string> format;  // mkfs.fat options
    // The width the map must report, the same as the -F option in `format`.
    uint32_t fatBits;
};

const std::vector<FatCase>& fatCases() {
    static const std::vector<FatCase> cases = {
        {"FAT12 512/1", "2M", {"-F", "12", "-S", "512", "-s", "1"}, 12},
        {"FAT12 4096/1", "8M", {"-F", "12", "-S", "4096", "-s", "1"}, 12},
        {"FAT16 512/4", "24M", {"-F", "16", "-S", "512", "-s", "4"}, 16},
        {"FAT16 2048/2", "96M", {"-F", "16", "-S", "2048", "-s", "2"}, 16},
        {"FAT32 512/1", "40M", {"-F", "32", "-S", "512", "-s", "1"}, 32},
        {"FAT32 512/8", "300M", {"-F", "32", "-S", "512", "-s", "8"}, 32},
        // A table of 2.4 MiB: read in several pieces.
        {"FAT32 512/1 large", "300M", {"-F", "32", "-S", "512", "-s", "1"}, 32},
        {"FAT32 4096/1", "300M", {"-F", "32", "-S", "4096", "-s", "1"}, 32},
    };
    return cases;
}

bool makeFatImage(const std::string& image, const FatCase& c) {
    // mkfs.fat takes the volume's size from the file, so the file gets its length first.
    if (runProgram({"truncate", "-s", c.size, image}) != 0) return false;
    std::vector<std::string> command = {"mkfs.fat"};
    command.insert(command.end(), c.format.begin(), c.format.end());
    command.push_back(image);
    return runProgram(command) == 0;
}

// Files copied in, every other one deleted, and larger ones copied into the
// holes: the free space ends up in many pieces, the files in several.
std::vector<std::pair<std::string, std::string>> fragment(const TemporaryFolder& folder, const std::string& image,
                                                          uint64_t clusterBytes) {
    std::vector<std::pair<std::string, std::string>> kept;
    // Writes the content to a file in the folder, copies that into the image's root directory and
    // returns the content, so the caller can compare it later.
    auto put = [&](const std::string& name, size_t length, unsigned seed) {
        const std::string content = randomContent(length, seed);
        std::ofstream(folder.file(name), std::ios::binary) << content;
        EXPECT_EQ(runProgram({"mcopy", "-i", image, folder.file(name), "::" + name}), 0) << name;
        return content;
    };
    for (unsigned i = 0; i < 12; ++i) {
        const std::string name = "F" + std::to_string(i) + ".BIN";
        // Sizes cycle through 3, 6, 9 and 12 clusters plus a remainder. F5.BIN has 6 clusters and
        // 501 bytes, so its last cluster is only partly used.
        const std::string content = put(name, (i % 4 + 1) * clusterBytes * 3 + 100 * i + 1, i);
        // An odd file is deleted before the next one is copied, so its clusters are already free
        // for that copy.
        if (i % 2 == 1) {
            EXPECT_EQ(runProgram({"mdel", "-i", image, "::" + name}), 0) << name;
        } else {
            kept.emplace_back(name, content);
        }
    }
    for (unsigned i = 0; i < 3; ++i) {
        const std::string name = "G" + std::to_string(i) + ".BIN";
        kept.emplace_back(name, put(name, clusterBytes * 10 + 7, 100 + i));
    }
    // mtools fills the lowest holes first: new holes between the files.
    for (const char* name : {"F4.BIN", "F8.BIN"}) {
        EXPECT_EQ(runProgram({"mdel", "-i", image, std::string("::") + name}), 0) << name;
        // The list must follow the deletion, or the caller would look for files that are gone.
        std::erase_if(kept, [&](const auto& file) { return file.first == name; });
    }
    return kept;
}

TEST(FatFreeMap, GarbageInEveryFreeExtentLeavesTheVolumeAndItsFilesIntact) {
    if (const std::string missing = fatToolsMissing(); !missing.empty()) GTEST_SKIP() << missing;
    for (const FatCase& c : fatCases()) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const std::string image = folder.file("volume.img");
        ASSERT_TRUE(makeFatImage(image, c));
        // Read once before the files go in, because `fragment` needs the cluster size; the counts
        // are read again afterwards, when they have changed.
        const FatToolFacts before = fatToolFacts(image);
        ASSERT_TRUE(before.read);
        const auto files = fragment(folder, image, before.clusterBytes);
        const FatToolFacts facts = fatToolFacts(image);
        ASSERT_TRUE(facts.read);

        ScopedMap map;
        ASSERT_EQ(buildMap(image, map), 0);
        expectSoundMap(map.map, ImageSource(image).length);
        EXPECT_EQ(map->fatBits, c.fatBits);
        EXPECT_EQ(map->unitSize, facts.clusterBytes);
        // The two tools reach the free size separately: fsck.fat through its cluster counts, mdir
        // through the total it prints.
        EXPECT_EQ(map->totalBytes, facts.freeBytes);
        EXPECT_EQ(map->totalBytes, mdirFreeBytes(image));
        EXPECT_GT(map->count, 2u);  // the deletions left holes

        fillFreeWithGarbage(image, map.map);
        std::string report;
        EXPECT_EQ(runProgram({"fsck.fat", "-n", image}, &report), 0) << report;
        for (const auto& [name, content] : files) {
            std::string read;
            // The target "-" makes mcopy write the file to standard output, which ends up in
            // `read`.
            EXPECT_EQ(runProgram({"mcopy", "-i", image, "::" + name, "-"}, &read), 0) << name;
            // Compared as a bool so that a mismatch prints the file's name and not its binary
            // content.
            EXPECT_TRUE(read == content) << name;
        }
    }
}

TEST(FatFreeMap, FreshVolumesAreOneRunOfClustersAfterWhatTheyUse) {
    if (const std::string missing = fatToolsMissing(); !missing.empty()) GTEST_SKIP() << missing;
    for (const FatCase& c : fatCases()) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const std::string image = folder.file("volume.img");
        ASSERT_TRUE(makeFatImage(image, c));
        const FatToolFacts facts = fatToolFacts(image);
        ASSERT_TRUE(facts.read);

        ScopedMap map;
        ASSERT_EQ(buildMap(image, map), 0);
        // Fatal on failure, because the first extent is read below.
        ASSERT_EQ(map->count, 1u);
        EXPECT_EQ(map->fatBits, c.fatBits);
        EXPECT_EQ(map->totalBytes, facts.freeBytes);
        // FAT12 and FAT16 keep the root directory before the data area; FAT32
        // keeps it in the data area's first cluster, which stays out.
        const uint64_t rootClusters = c.fatBits == 32 ? 1 : 0;
        // For the FAT32 case with 512-byte sectors and 8 per cluster, the extent starts 4096 bytes
        // into the data area and is one cluster shorter than it. For FAT12 and FAT16 it covers the
        // whole data area.
        EXPECT_EQ(map->extents[0].offset, facts.dataStart + rootClusters * facts.clusterBytes);
        EXPECT_EQ(map->extents[0].length, (facts.clusters - rootClusters) * facts.clusterBytes);
    }
}

}  // namespace
