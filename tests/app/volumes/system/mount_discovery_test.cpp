#include <gtest/gtest.h>

#include "app/volumes/system/mount_discovery.h"
#include "base/errors/platform_error.h"
#include "tests/app/volumes/system/mount_test_support.h"

namespace {

using tessarine::ProcessResult;

const std::string kImages =
    "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>images</key><array>"
    "<dict><key>image-path</key><string>/s/raw.img</string><key>system-entities</key><array><dict>"
    "<key>dev-entry</key><string>/dev/loop4</string><key>mount-point</key><string>/media/u/Inner</string>"
    "</dict></array><key>writeable</key><false/></dict>"
    "<dict><key>image-path</key><string>/media/u/Tessarine RAW 6F1C1C52-8E0A-4D3B-9F7B-1B2C3D4E5F60/disk.raw"
    "</string><key>system-entities</key><array><dict><key>dev-entry</key><string>/dev/loop5</string>"
    "<key>mount-point</key><string>/media/u/Data</string></dict></array><key>writeable</key><true/></dict>"
    "</array></dict></plist>";
const std::string kMounts =
    "/s/a\\040b.tvc on /media/u/Tessarine\\040RAW\\0406F1C1C52-8E0A-4D3B-9F7B-1B2C3D4E5F60 (tessarine, local, "
    "nodev, nosuid, read-only)\n"
    "file:///s/c.tvc on /media/u/c (tessarine, local, nodev, nosuid)\n"
    "tessarine-cloud://m/x on /media/u/x (tessarine, local, nodev, nosuid)\n"
    "/s/d.tva on /media/u/d (tessarine, local, nodev, nosuid, read-only)";

// Tools answering with fixed results; records that both were started.
struct ScriptedTools {
    ProcessResult images{0, kImages};
    ProcessResult mounts{0, kMounts};
    std::vector<std::string> started;

    tessarine::ToolRun run() {
        return [this](std::string executable, std::vector<std::string>,
                      std::optional<std::chrono::nanoseconds> timeout) -> QCoro::Task<ProcessResult> {
            EXPECT_EQ(timeout, std::chrono::nanoseconds(std::chrono::seconds(15)));
            started.push_back(executable);
            ProcessResult answer = executable == "/usr/bin/hdiutil" ? images : mounts;
            co_return answer;
        };
    }
};

TEST(MountDiscovery, SourcePathsAndExistingMounts) {
    ScriptedTools tools;
    const auto paths = system_test::runTask(tessarine::readOnlyTVCSourcePaths(tools.run()));
    EXPECT_EQ(paths, (std::vector<std::string>{"/s/raw.img",
                                               "/media/u/Tessarine RAW 6F1C1C52-8E0A-4D3B-9F7B-1B2C3D4E5F60/disk.raw",
                                               "/s/a b.tvc", "/s/c.tvc", "/s/d.tva"}));
    EXPECT_EQ(tools.started, (std::vector<std::string>{"/usr/bin/hdiutil", "/sbin/mount"}));

    const auto mounts = system_test::runTask(tessarine::existingTVCMounts(tools.run(), "/media/u"));
    ASSERT_EQ(mounts.size(), 4u);
    EXPECT_EQ(mounts[2], (tessarine::AttachedImage{"/s/a b.tvc", "/dev/loop5", "/media/u/Data", false}));
    EXPECT_EQ(mounts[3], (tessarine::AttachedImage{"/s/c.tvc", std::nullopt, "/media/u/c", false}));
}

TEST(MountDiscovery, ToolFailuresFailTheWholeScan) {
    struct Case {
        ProcessResult images, mounts;
        int sources, existing;
    };
    const Case cases[] = {
        {{0, kImages}, {ProcessResult::kTimedOut, ""}, ETIMEDOUT, EIO},
        {{1, ""}, {0, kMounts}, EIO, EIO},
        {{ProcessResult::kLaunchFailed, ""}, {0, kMounts}, EIO, EIO},
        {{0, "not a property list"}, {0, kMounts}, EIO, EIO},
        {{0, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>images</key><string>x</string></dict></plist>"},
         {0, kMounts},
         EIO,
         EIO},
    };
    for (const auto& c : cases) {
        ScriptedTools tools;
        tools.images = c.images;
        tools.mounts = c.mounts;
        EXPECT_EQ(
            system_test::posixCodeOf([&] { system_test::runTask(tessarine::readOnlyTVCSourcePaths(tools.run())); }),
            c.sources)
            << c.images.output;
        EXPECT_EQ(system_test::posixCodeOf(
                      [&] { system_test::runTask(tessarine::existingTVCMounts(tools.run(), "/media/u")); }),
                  c.existing)
            << c.images.output;
        EXPECT_EQ(tools.started.size(), 4u);
    }
}

}  // namespace
