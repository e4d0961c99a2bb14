/*
 * Feeds the two scans for open storages, the source paths and the existing mounts, from scripted
 * listings of loop images and module mounts. The fixed records cover the joins and filters a scan
 * has to make, and a listing can be emptied to make it fail. Each listing notes that it was
 * started, so the tests can also check which listings a scan asks and in what order.
 */
#include <gtest/gtest.h>

#include "app/volumes/system/mount_discovery.h"
#include "base/errors/platform_error.h"
#include "tests/app/volumes/system/mount_test_support.h"

namespace {

// The second image's file lies inside the first mount of the next list. That path is the link by
// which a scan gets from a container to the device and the inner volume it shows.
const std::vector<tessarine::LoopImage> kImages = {
    {"/dev/loop4", "/s/raw.img", true, {{"/dev/loop4", "/media/u/Inner"}}},
    {"/dev/loop5",
     "/media/u/Tessarine RAW 6F1C1C52-8E0A-4D3B-9F7B-1B2C3D4E5F60/disk.raw",
     false,
     {{"/dev/loop5", "/media/u/Data"}}},
};
// One source per spelling a scan must handle: a plain path with a space, a file URL, a cloud
// address and a file with another extension.
const std::vector<tessarine::ExistingFSKitMount> kMounts = {
    {"/s/a b.tvc", "/media/u/Tessarine RAW 6F1C1C52-8E0A-4D3B-9F7B-1B2C3D4E5F60", true},
    {"file:///s/c.tvc", "/media/u/c", false},
    {"tessarine-cloud://m/x", "/media/u/x", false},
    {"/s/d.tva", "/media/u/d", true}};

// The listings answering with fixed records (none: the listing fails);
// records that both were started.
struct ScriptedTools {
    // The listings capture this, so the object has to outlive the tasks made from it. They answer
    // with copies, so one instance can serve several scans.
    std::optional<std::vector<tessarine::LoopImage>> images = kImages;
    std::optional<std::vector<tessarine::ExistingFSKitMount>> mounts = kMounts;
    std::vector<std::string> started;

    tessarine::NativeImageListing listImages() {
        return [this]() -> QCoro::Task<std::vector<tessarine::LoopImage>> {
            // Noted before the failure check, so a listing that fails still counts as started.
            started.push_back("images");
            if (!images) throw tessarine::PlatformError::posix(EIO);
            std::vector<tessarine::LoopImage> answer = *images;
            co_return answer;
        };
    }
    tessarine::ModuleMountListing listModuleMounts() {
        return [this]() -> QCoro::Task<std::vector<tessarine::ExistingFSKitMount>> {
            started.push_back("mounts");
            if (!mounts) throw tessarine::PlatformError::posix(EIO);
            std::vector<tessarine::ExistingFSKitMount> answer = *mounts;
            co_return answer;
        };
    }
};

TEST(MountDiscovery, SourcePathsAndExistingMounts) {
    ScriptedTools tools;
    const auto paths =
        system_test::runTask(tessarine::readOnlyTVCSourcePaths(tools.listImages(), tools.listModuleMounts()));
    // Images come first, then mounts. The file URL is turned into a path, and the cloud mount is
    // left out because it has no local file.
    EXPECT_EQ(paths, (std::vector<std::string>{"/s/raw.img",
                                               "/media/u/Tessarine RAW 6F1C1C52-8E0A-4D3B-9F7B-1B2C3D4E5F60/disk.raw",
                                               "/s/a b.tvc", "/s/c.tvc", "/s/d.tva"}));
    EXPECT_EQ(tools.started, (std::vector<std::string>{"images", "mounts"}));

    const auto mounts =
        system_test::runTask(tessarine::existingTVCMounts(tools.listImages(), tools.listModuleMounts(), "/media/u"));
    ASSERT_EQ(mounts.size(), 4u);
    // The storage is mounted at the Tessarine RAW folder, the disk.raw in there is attached as
    // loop5, and loop5 is mounted at Data. The entry thus names the storage but carries the device
    // and mount point of the inner volume.
    EXPECT_EQ(mounts[2], (tessarine::AttachedImage{"/s/a b.tvc", "/dev/loop5", "/media/u/Data", false}));
    // No image lies inside this mount, so it has no device and keeps its own mount point. It is
    // the last of four entries, so neither the cloud mount nor d.tva follows it.
    EXPECT_EQ(mounts[3], (tessarine::AttachedImage{"/s/c.tvc", std::nullopt, "/media/u/c", false}));
}

// A partial answer would hide open storages, so one failed listing is enough to fail either scan
// with its error.
TEST(MountDiscovery, AListingThatFailsFailsTheWholeScan) {
    for (const auto& [listed, mounted] : {std::pair{true, false}, std::pair{false, true}, std::pair{false, false}}) {
        SCOPED_TRACE(std::to_string(listed) + " " + std::to_string(mounted));
        ScriptedTools tools;
        if (!listed) tools.images.reset();
        if (!mounted) tools.mounts.reset();
        EXPECT_EQ(
            system_test::posixCodeOf([&] {
                system_test::runTask(tessarine::readOnlyTVCSourcePaths(tools.listImages(), tools.listModuleMounts()));
            }),
            EIO);
        EXPECT_EQ(system_test::posixCodeOf([&] {
                      system_test::runTask(
                          tessarine::existingTVCMounts(tools.listImages(), tools.listModuleMounts(), "/media/u"));
                  }),
                  EIO);
        // Two scans with two listings each make four starts, so the mounts are asked for even when
        // the images have failed.
        EXPECT_EQ(tools.started.size(), 4u);
    }
}

}  // namespace
