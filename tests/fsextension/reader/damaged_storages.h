#pragma once

// Damage made in a storage at places found through its own structures: the
// entries added to the source tree to be damaged, and the few bytes written
// over them. Each image's damage is confirmed by the format's own checker,
// which finds the image sound before and complains after.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/archive/archive_storage.h"
#include "engine/archive/cot.h"
#include "engine/archive/tva_result.h"
#include "engine/archive/unit_record.h"
#include "tests/engine/archive/archive_fs_fixture.h"
#include "tests/engine/session/image_storages.h"
#include "tests/fsextension/reader/exfat_image.h"
#include "tests/fsextension/reader/fat_image.h"
#include "tests/fsextension/reader/ntfs_image.h"
#include "tests/fsextension/reader/wrapped_images.h"
#include "tests/support/loop_mount.h"

namespace fsextension_test {

// How a mount must answer for a damaged entry.
enum class DamageAnswer {
    eio,                  // stat, open or read answers EIO
    eioOrLoop,            // EIO, or a folder whose number an ancestor has, which a walk does not enter
    readsWithoutHanging,  // the format has no check: any answer, as long as one comes
};

struct DamagedEntry {
    std::string path;
    DamageAnswer expect;
    bool staysListed;  // the name stays in its folder's listing
};

namespace damage_detail {

inline void runChecker(const std::vector<std::string>& command, bool sound, const std::string& what = {}) {
    const int status = tessarine::testing::runProgram(command);
    if (sound)
        EXPECT_EQ(status, 0) << command[0] << " finds the image damaged before it was damaged";
    else
        EXPECT_NE(status, 0) << command[0] << " finds nothing wrong after " << what;
}

// Applies each damage alone to a copy of the clean image, which the checker
// must find sound, and must then complain of each; the image keeps them all.
template <class Editor>
void damageEach(const std::string& image, const std::string& checker,
                const std::vector<std::pair<const char*, std::function<void(Editor&)>>>& steps) {
    runChecker({checker, "-n", image}, true);
    const auto clean = image_storage::readBytes(image);
    Editor all(clean);
    ASSERT_TRUE(all.valid());
    for (auto& [what, step] : steps) {
        Editor one(clean);
        step(one);
        if (::testing::Test::HasFatalFailure()) return;
        writeBytes(image, one.bytes());
        runChecker({checker, "-n", image}, false, what);
        step(all);
    }
    writeBytes(image, all.bytes());
}

}  // namespace damage_detail

// FAT32: a folder whose entry names the root's cluster, a "." entry naming
// its folder's grandparent, and a file whose chain loops back into itself.
inline void addFat32Victims(const std::string& tree) {
    std::filesystem::create_directories(tree + "/ROOTLINK");
    std::filesystem::create_directories(tree + "/DOTS/MID/LEAF");
    std::filesystem::create_directories(tree + "/LOOPS");
    writeBytes(tree + "/ROOTLINK/INNER.TXT", treeBytes(700, 41));
    writeBytes(tree + "/DOTS/MID/LEAF/LEAF.TXT", treeBytes(900, 42));
    writeBytes(tree + "/LOOPS/CHAIN.BIN", treeBytes(12 * 512, 43));
    writeBytes(tree + "/LOOPS/AFTER.TXT", treeBytes(300, 44));
}
inline void damageFat32(const std::string& image) {
    damage_detail::damageEach<FatImage>(image, "fsck.fat",
                                        {{"a folder entry naming the root's cluster",
                                          [](FatImage& fat) {
                                              const uint64_t rootLink = fat.entryAt("ROOTLINK");
                                              ASSERT_NE(rootLink, 0u);
                                              fat.setFirstCluster(rootLink, fat.rootCluster());
                                          }},
                                         {"a \".\" entry naming the grandparent",
                                          [](FatImage& fat) {
                                              const uint64_t dots = fat.entryAt("DOTS"),
                                                             leaf = fat.entryAt("DOTS/MID/LEAF");
                                              ASSERT_TRUE(dots && leaf);
                                              fat.setFirstCluster(fat.dotEntry(leaf, false), fat.firstCluster(dots));
                                          }},
                                         {"a looping chain", [](FatImage& fat) {
                                              const uint64_t file = fat.entryAt("LOOPS/CHAIN.BIN");
                                              ASSERT_NE(file, 0u);
                                              const auto chain = fat.chain(fat.firstCluster(file));
                                              ASSERT_GE(chain.size(), 6u);
                                              fat.setNext(chain[4], chain[1]);
                                          }}});
}

// FAT16: one file's chain runs on into another file's chain, as long as its own was.
inline void addFat16Victims(const std::string& tree) {
    std::filesystem::create_directories(tree + "/CROSS");
    writeBytes(tree + "/CROSS/A.BIN", treeBytes(16384, 51));
    writeBytes(tree + "/CROSS/B.BIN", treeBytes(16384, 52));
}
inline void damageFat16(const std::string& image) {
    auto crossLink = [](FatImage& fat) {
        const uint64_t a = fat.entryAt("CROSS/A.BIN"), b = fat.entryAt("CROSS/B.BIN");
        ASSERT_TRUE(a && b);
        const auto chainA = fat.chain(fat.firstCluster(a)), chainB = fat.chain(fat.firstCluster(b));
        ASSERT_GE(chainA.size(), 3u);
        ASSERT_EQ(chainA.size(), chainB.size());
        fat.setNext(chainA[0], chainB[1]);
    };
    damage_detail::damageEach<FatImage>(image, "fsck.fat", {{"a cross-linked chain", crossLink}});
}

// exFAT: an entry set whose checksum is wrong, and a file whose chain ends
// before its length does.
inline void addExfatVictims(const std::string& tree) {
    std::filesystem::create_directories(tree + "/victims");
    writeBytes(tree + "/victims/a.txt", treeBytes(100, 61));
    writeBytes(tree + "/victims/sums.bin", treeBytes(9000, 62));
    writeBytes(tree + "/victims/long.bin", treeBytes(40000, 63));
    writeBytes(tree + "/victims/z.txt", treeBytes(100, 64));
}
inline void damageExfat(const std::string& image) {
    damage_detail::damageEach<ExfatImage>(image, "fsck.exfat",
                                          {{"a wrong entry-set checksum",
                                            [](ExfatImage& exfat) {
                                                const auto sums = exfat.find("victims/sums.bin");
                                                ASSERT_TRUE(sums);
                                                exfat.storeChecksum(*sums, uint16_t(exfat.checksum(*sums) ^ 0x5A5A));
                                            }},
                                           {"a chain shorter than its file", [](ExfatImage& exfat) {
                                                // The file's clusters as a FAT chain (not one contiguous run), two
                                                // clusters short.
                                                const auto longer = exfat.find("victims/long.bin");
                                                ASSERT_TRUE(longer);
                                                const auto clusters = exfat.clusters(
                                                    longer->firstCluster, longer->length, longer->contiguous);
                                                ASSERT_GE(clusters.size(), 4u);
                                                *exfat.at(longer->stream() + 1) &= uint8_t(~0x02);
                                                for (size_t i = 0; i + 3 < clusters.size(); ++i)
                                                    exfat.setNext(clusters[i], clusters[i + 1]);
                                                exfat.setNext(clusters[clusters.size() - 3], 0xFFFFFFFF);
                                                exfat.storeChecksum(*longer, exfat.checksum(*longer));
                                            }}});
}

// NTFS: a file record torn between its sectors (an update sequence number
// that does not match), and a record freed while its folder's index still
// names it. ntfscat, reading a record by number, is the checker.
inline void addNtfsVictims(const std::string& tree) {
    std::filesystem::create_directories(tree + "/victims");
    writeBytes(tree + "/victims/a.txt", treeBytes(100, 71));
    writeBytes(tree + "/victims/torn.bin", treeBytes(3000, 72));
    writeBytes(tree + "/victims/freed.bin", treeBytes(3000, 73));
    writeBytes(tree + "/victims/z.txt", treeBytes(100, 74));
}
inline void damageNtfs(const std::string& image) {
    NtfsImage ntfs(image_storage::readBytes(image));
    ASSERT_TRUE(ntfs.valid());
    const uint64_t torn = ntfs.recordOf("victims/torn.bin"), freed = ntfs.recordOf("victims/freed.bin");
    ASSERT_TRUE(torn && freed);
    for (uint64_t record : {torn, freed})
        damage_detail::runChecker({"ntfscat", "-i", std::to_string(record), image}, true);
    *ntfs.at(ntfs.recordOffset(torn) + ntfs.sectorBytes() - 2) ^= 0xFF;
    *ntfs.at(ntfs.recordOffset(freed) + 22) &= uint8_t(~0x01);
    writeBytes(image, ntfs.bytes());
    damage_detail::runChecker({"ntfscat", "-i", std::to_string(torn), image}, false, "a torn record");
    damage_detail::runChecker({"ntfscat", "-i", std::to_string(freed), image}, false, "a freed record");
}

// Archive: the stored block of one cluster of a file, overwritten in the middle.
inline void addArchiveVictims(const std::string& tree) {
    std::filesystem::create_directories(tree + "/victims");
    writeBytes(tree + "/victims/a.txt", treeBytes(100, 81));
    writeBytes(tree + "/victims/cluster.bin", treeBytes(3 * kTvaMaxClusterBytes + 100, 82));
    writeBytes(tree + "/victims/z.txt", treeBytes(100, 84));
}
inline void damageArchive(const std::string& archive) {
    archive_test::cMemoryFile file;
    file.bytes = image_storage::readBytes(archive);
    uint64_t at = 0, length = 0;
    {
        int result = -1;
        auto store = archive_test::openStore(file, "pw", true, &result);
        ASSERT_EQ(result, 0);
        uint32_t cluster = 0;
        cSecureBytes unit;
        ASSERT_EQ(store->getDirectoryCluster(u"\\victims", &cluster), 0);
        ASSERT_EQ(store->globalFindUnit(u"cluster.bin", &cluster, &unit), 0);
        ASSERT_EQ(unitType(unit.data()), tva_unit::kPlain);
        const uint32_t second = store->getNextCluster(unitBody(unit.data()));
        ASSERT_LT(second, store->archive.table.size());
        const COTEntry& entry = store->archive.table[second];
        at = store->archive.signature.dataStart() + entry.offset;
        length = entry.length;
    }
    ASSERT_GE(length, 32u);
    ASSERT_LE(at + length, file.bytes.size());
    for (uint64_t i = at + length / 2; i < at + length / 2 + 16; ++i) file.bytes[i] ^= 0xA5;
    writeBytes(archive, file.bytes);
}

}  // namespace fsextension_test
