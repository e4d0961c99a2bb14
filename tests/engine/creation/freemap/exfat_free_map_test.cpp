/*
 * Formats exFAT images in four pairings of sector and cluster size and checks the free-space map
 * against the volumes themselves. Each round breaks up the free space by writing and deleting
 * files, notes the free bytes the mounted volume reports, unmounts, and builds the map from the
 * raw image. Garbage then goes into the mapped extents, after which fsck.exfat and a second mount
 * must find the volume and the remaining files unchanged. The image is mapped and overwritten only
 * between the two mounts.
 */
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/interface/c/tvm_tvc.h"
#include "tests/engine/creation/freemap/exfat_fuse_mount.h"
#include "tests/engine/creation/freemap/freemap_support.h"
#include "tests/support/loop_mount.h"
#include "tests/support/temporary_folder.h"

namespace {

using tessarine::freemap_testing::buildMap;
using tessarine::freemap_testing::ExfatFuseMount;
using tessarine::freemap_testing::expectSoundMap;
using tessarine::freemap_testing::fillFreeWithGarbage;
using tessarine::freemap_testing::ImageSource;
using tessarine::freemap_testing::randomContent;
using tessarine::freemap_testing::ScopedMap;
using tessarine::testing::runProgram;
using tessarine::testing::TemporaryFolder;

struct ExfatCase {
    const char* name;
    const char* size;
    const char* cluster;
    // Must equal `cluster`: the text goes to mkfs.exfat, the number sizes the files and is
    // compared with the map's unit.
    uint32_t clusterBytes;
    unsigned sectorSize;
};

std::string readWhole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

TEST(ExfatFreeMap, GarbageInEveryFreeExtentLeavesTheVolumeAndItsFilesIntact) {
    if (const std::string reason = ExfatFuseMount::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    const ExfatCase cases[] = {
        {"512/4K", "64M", "4K", 4096, 512},
        {"512/32K", "256M", "32K", 32768, 512},
        {"4096/4K", "128M", "4K", 4096, 4096},
        {"4096/128K", "1G", "128K", 131072, 4096},
    };
    for (const ExfatCase& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const std::string image = folder.file("volume.img");
        ASSERT_EQ(runProgram({"truncate", "-s", c.size, image}), 0);

        // Files written, every other one deleted, larger ones written into
        // the holes and one more deleted: free space in several pieces.
        std::vector<std::pair<std::string, std::string>> files;
        uint64_t toolFreeBytes = 0;
        {
            ExfatFuseMount volume(image, folder.file("mnt"), c.sectorSize, c.cluster);
            ASSERT_TRUE(volume.mounted());
            for (unsigned i = 0; i < 10; ++i) {
                const std::string name = "file" + std::to_string(i);
                // The extra bytes make each file spill into a further cluster: file 0 has three
                // clusters and 1 byte, so it takes four.
                const std::string content = randomContent((i % 3 + 1) * c.clusterBytes * 3 + 51 * i + 1, i);
                std::ofstream(volume.file(name), std::ios::binary) << content;
                files.emplace_back(name, content);
            }
            for (unsigned i = 0; i < 3; ++i) {
                const std::string name = "big" + std::to_string(i);
                const std::string content = randomContent(c.clusterBytes * 8 + 3, 50 + i);
                std::filesystem::remove(volume.file(files[2 * i + 1].first));
                // Replaces entries 1, 3 and 5, so the list keeps naming just what is on the
                // volume.
                files[2 * i + 1] = {name, content};
                std::ofstream(volume.file(name), std::ios::binary) << content;
            }
            std::filesystem::remove(volume.file(files[4].first));
            files.erase(files.begin() + 4);
            ::sync();
            struct statvfs facts {};
            ASSERT_EQ(::statvfs(volume.file("").c_str(), &facts), 0);
            // f_bfree counts in units of f_frsize, which need not be the cluster size.
            toolFreeBytes = static_cast<uint64_t>(facts.f_bfree) * facts.f_frsize;
            ASSERT_TRUE(volume.unmount());
        }

        ScopedMap map;
        ASSERT_EQ(buildMap(image, map), 0);
        expectSoundMap(map.map, ImageSource(image).length);
        EXPECT_EQ(map->fatBits, 0u);
        EXPECT_EQ(map->unitSize, c.clusterBytes);
        EXPECT_EQ(map->totalBytes, toolFreeBytes);
        EXPECT_GE(map->count, 2u);

        fillFreeWithGarbage(image, map.map);
        std::string report;
        // With -n fsck.exfat repairs nothing, so damage shows in its exit code instead of being
        // mended before the files are compared.
        EXPECT_EQ(runProgram({"fsck.exfat", "-n", image}, &report), 0) << report;
        // No cluster size is passed this time: the mount would format the image again and lose the
        // files.
        ExfatFuseMount volume(image, folder.file("mnt"), c.sectorSize);
        ASSERT_TRUE(volume.mounted());
        for (const auto& [name, content] : files) EXPECT_TRUE(readWhole(volume.file(name)) == content) << name;
    }
}

}  // namespace
