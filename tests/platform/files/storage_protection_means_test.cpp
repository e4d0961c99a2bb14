#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files/storage_protection_means.h"
#include "tests/support/interface_support.h"
#include "tests/support/scoped_overlay.h"

namespace tessarine {
namespace {

// A ramfs for one test, detached whatever happens.
struct ScopedRamfs {
    explicit ScopedRamfs(const std::string& point) : point(point) {
        std::filesystem::create_directories(point);
        mounted = ::mount("ramfs", point.c_str(), "ramfs", 0, nullptr) == 0;
    }
    ~ScopedRamfs() {
        if (mounted) ::umount2(point.c_str(), MNT_DETACH);
    }
    std::string point;
    bool mounted = false;
};

// The flag where the kernel may keep one (ramfs turns out to keep none: the
// service then binds); an overlay, whose files its layers change, has neither.
TEST(StorageProtectionMeans, FollowsTheFileSystemOfTheMountHoldingTheFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    testing::TemporaryFolder folder;
    ScopedRamfs ramfs(folder.file("ram"));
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
