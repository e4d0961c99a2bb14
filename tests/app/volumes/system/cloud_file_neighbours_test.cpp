// The volume manager over the live cloud files neighbour: at start-up the real
// bootstrap cache of a caches folder of the test's own is pruned and logged;
// a cloud volume is known by its cloud storage identifier.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/volumes/system/cloud_file_neighbours.h"
#include "cloudcore/records/cloud_bootstrap_cache.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/memory_keychain_items.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scoped_keychain_value.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

TEST(CloudFileNeighbours, StartUpPrunesTheBootstrapCacheThroughTheBoundHook) {
    testing::TemporaryFolder caches;
    testing::ScopedEnvironment environment("XDG_CACHE_HOME", caches.path().c_str());
    // Asked for only after XDG_CACHE_HOME points into the temporary folder, so no real cache is
    // touched. The blocks below are written straight into the folder, and an ofstream makes no
    // directories, so it has to exist by then.
    const std::optional<std::string> cache = cloudBootstrapCacheDirectory(true);
    ASSERT_TRUE(cache);
    const auto hourAgo = std::chrono::system_clock::now() - std::chrono::hours(1);
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(hourAgo.time_since_epoch()).count();
    // Access and modification time are both set an hour back.
    const timespec times[2] = {{since, 0}, {since, 0}};
    for (const char* name : {"a.block", "b.block", "c.block", "fresh.block"}) {
        const std::string path = *cache + "/" + name;
        std::ofstream(path) << "block";
        // The fresh block keeps the time of its writing and shows that pruning goes by age, not by
        // name.
        if (std::string(name) != "fresh.block") {
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
    }

    ScopedKeychainValue keychain(std::make_shared<MemoryKeychainItems>());
    testing::FakeManager fixture;
    // Set before rebuild(), so that the manager started below already has the live neighbour.
    fixture.neighbourHooks = [](VolumeManagerNeighbours& neighbours) {
        neighbours.cloudFiles = std::make_shared<LiveCloudFileNeighbour>();
    };
    fixture.rebuild();
    fixture.manager->start(true);
    // Start-up goes on after start() returns, so the log and the folder are looked at only once
    // this later step has been reached.
    ASSERT_TRUE(testing::pumpUntil([&] { return fixture.fake.count("installedFileSystemModules") == 1; }));

    const std::string log = fixture.manager->log().toStdString();
    // Three is a, b and c; the count also covers the two blocks not looked up on disk below.
    EXPECT_NE(log.find("removed 3 expired cloud bootstrap cache item(s)"), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::exists(*cache + "/fresh.block"));
    EXPECT_FALSE(std::filesystem::exists(*cache + "/a.block"));
}

TEST(CloudFileNeighbours, ACloudVolumeIsKnownByItsCloudStorageIdentifier) {
    testing::FakeManager fixture;
    fixture.neighbourHooks = [](VolumeManagerNeighbours& neighbours) {
        neighbours.cloudFiles = std::make_shared<LiveCloudFileNeighbour>();
    };
    fixture.rebuild();
    MountedVolume volume = testing::mountedVolume("cloud", "/p/cloud.tvmproxy", "/m/cloud");
    volume.cloudLocator = CloudObjectLocator{CloudProviderKind::dropbox, "abc", "abc", "Vault.tvc", 5};
    // The expected identity is a literal, so a change in how it is derived from the locator fails
    // here.
    EXPECT_EQ(fixture.manager->orphanStorageIdentity(volume).text(), "4D61E32A-B9FE-5E9A-AA8E-182CEF676CFD");
}

}  // namespace
}  // namespace tessarine
