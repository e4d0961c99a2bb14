#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files/storage_protection_means.h"
#include "tests/support/interface_support.h"
#include "tests/support/scoped_mounts.h"

namespace tessarine {
namespace {

// The flag where the kernel may keep one (ramfs turns out to keep none: the
// service then binds); an overlay, whose files its layers change, has neither.
TEST(StorageProtectionMeans, FollowsTheFileSystemOfTheMountHoldingTheFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    testing::TemporaryFolder folder;
    testing::ScopedRamfs ramfs(folder.file("ram"));
    testing::ScopedOverlay overlay(folder.path());
    ASSERT_TRUE(ramfs.mounted && overlay.mounted());
    const struct {
        std::string path;
        StorageProtectionMeans means;
        const char* fileSystem;
    } rows[] = {
        {folder.file("ram/x.tvc"), StorageProtectionMeans::immutableFlag, "ramfs"},
        {overlay.file("x.tvc"), StorageProtectionMeans::none, "overlay"},
    };
    for (const auto& row : rows) {
        std::ofstream(row.path) << "storage";
        StorageProtectionFacts facts;
        ASSERT_EQ(storageProtectionFactsOfPath(row.path, facts), 0) << row.path;
        EXPECT_EQ(facts.means, row.means) << row.path;
        EXPECT_EQ(facts.fileSystem, row.fileSystem);
        EXPECT_FALSE(facts.network);
    }
    StorageProtectionFacts facts;
    EXPECT_EQ(storageProtectionFactsOfPath(folder.file("missing.tvc"), facts), ENOENT);
}

}  // namespace
}  // namespace tessarine
