#include <gtest/gtest.h>

#include "app/volumes/system/mount_discovery.h"
#include "base/errors/platform_error.h"
#include "tests/app/volumes/system/mount_test_support.h"

namespace {

using tessarine::ProcessResult;

const std::vector<tessarine::LoopImage> kImages = {
    {"/dev/loop4", "/s/raw.img", true, {{"/dev/loop4", "/media/u/Inner"}}},
    {"/dev/loop5",
     "/media/u/Tessarine RAW 6F1C1C52-8E0A-4D3B-9F7B-1B2C3D4E5F60/disk.raw",
     false,
     {{"/dev/loop5", "/media/u/Data"}}},
};
const std::string kMounts =
    "/s/a\\040b.tvc on /media/u/Tessarine\\040RAW\\0406F1C1C52-8E0A-4D3B-9F7B-1B2C3D4E5F60 (tessarine, local, "
    "nodev, nosuid, read-only)\n"
    "file:///s/c.tvc on /media/u/c (tessarine, local, nodev, nosuid)\n"
    "tessarine-cloud://m/x on /media/u/x (tessarine, local, nodev, nosuid)\n"
    "/s/d.tva on /media/u/d (tessarine, local, nodev, nosuid, read-only)";

// The listing and the tool answering with fixed results (no images: the
// listing fails); records that both were started.
struct ScriptedTools {
    std::optional<std::vector<tessarine::LoopImage>> images = kImages;
    ProcessResult mounts{0, kMounts};
    std::vector<std::string> started;

    tessarine::NativeImageListing listImages() {
        return [this]() -> QCoro::Task<std::vector<tessarine::LoopImage>> {
            started.push_back("images");
            if (!images) throw tessarine::PlatformError::posix(EIO);
            std::vector<tessarine::LoopImage> answer = *images;
            co_return answer;
        };
    }
    tessarine::ToolRun run() {
        return [this](std::string executable, std::vector<std::string>,
                      std::optional<std::chrono::nanoseconds> timeout) -> QCoro::Task<ProcessResult> {
            EXPECT_EQ(timeout, std::chrono::nanoseconds(std::chrono::seconds(15)));
            started.push_back(executable);
            ProcessResult answer = mounts;
            co_return answer;
        };
    }
};

TEST(MountDiscovery, SourcePathsAndExistingMounts) {
    ScriptedTools tools;
    const auto paths = system_test::runTask(tessarine::readOnlyTVCSourcePaths(tools.listImages(), tools.run()));
    EXPECT_EQ(paths, (std::vector<std::string>{"/s/raw.img",
                                               "/media/u/Tessarine RAW 6F1C1C52-8E0A-4D3B-9F7B-1B2C3D4E5F60/disk.raw",
                                               "/s/a b.tvc", "/s/c.tvc", "/s/d.tva"}));
    EXPECT_EQ(tools.started, (std::vector<std::string>{"images", "/sbin/mount"}));

    const auto mounts = system_test::runTask(tessarine::existingTVCMounts(tools.listImages(), tools.run(), "/media/u"));
    ASSERT_EQ(mounts.size(), 4u);
    EXPECT_EQ(mounts[2], (tessarine::AttachedImage{"/s/a b.tvc", "/dev/loop5", "/media/u/Data", false}));
    EXPECT_EQ(mounts[3], (tessarine::AttachedImage{"/s/c.tvc", std::nullopt, "/media/u/c", false}));
}

TEST(MountDiscovery, FailuresFailTheWholeScan) {
    struct Case {
        bool listed;
        ProcessResult mounts;
        int sources, existing;
    };
    const Case cases[] = {
        {true, {ProcessResult::kTimedOut, ""}, ETIMEDOUT, EIO},  {true, {1, ""}, EIO, EIO},
        {true, {ProcessResult::kLaunchFailed, ""}, EIO, EIO},    {false, {0, kMounts}, EIO, EIO},
        {false, {ProcessResult::kTimedOut, ""}, ETIMEDOUT, EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.listed) + " " + std::to_string(c.mounts.status));
        ScriptedTools tools;
        if (!c.listed) tools.images.reset();
        tools.mounts = c.mounts;
        EXPECT_EQ(system_test::posixCodeOf([&] {
                      system_test::runTask(tessarine::readOnlyTVCSourcePaths(tools.listImages(), tools.run()));
                  }),
                  c.sources);
        EXPECT_EQ(system_test::posixCodeOf([&] {
                      system_test::runTask(tessarine::existingTVCMounts(tools.listImages(), tools.run(), "/media/u"));
                  }),
                  c.existing);
        EXPECT_EQ(tools.started.size(), 4u);
    }
}

}  // namespace
