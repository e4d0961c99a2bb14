// "diskutil mount" against real loop devices: the kernel's types mount with
// nosuid,nodev and, read-only, without replaying a journal; every other
// volume is refused with its type and nothing is mounted.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/disks/diskutil_tool.h"
#include "tests/support/mount_table_root_can_reach.h"
#include "tests/support/native_disk_fixtures.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using testing::programExists;
using testing::runProgram;

// A read-only loop device over a fresh image, and the folders a mount may
// use; whatever got mounted is unmounted before the device is detached.
class DiskutilMountScratch {
public:
    // Stops at the first failed step and leaves loop empty instead of throwing, which is why the
    // tests assert ready() first. truncate gives the image its size as a sparse file, the command
    // in make formats it, and only then is it attached read-only.
    explicit DiskutilMountScratch(const std::vector<std::string>& make, const char* size = "8M") {
        image = folder.file("volume.img");
        // The path is set but the folder is not made: later checks depend on it being absent until
        // a mount creates it.
        root = folder.file("root");
        point = folder.file("point");
        std::filesystem::create_directories(point);
        if (runProgram({"truncate", "-s", size, image}) != 0) return;
        std::vector<std::string> command = make;
        command.push_back(image);
        if (runProgram(testing::inMountTableRootCanReach(command)) != 0) return;
        loop.emplace(image, true);
    }
    // Runs while loop and folder still exist, since members are destroyed after this body. It
    // knows two mount places, the given point and the folder Label below root, so a mount anywhere
    // else is not undone here. MNT_DETACH is the fallback for a mount that is still busy.
    ~DiskutilMountScratch() {
        for (const std::string& mounted : {point, root + "/Label"})
            if (::umount2(mounted.c_str(), 0) != 0) ::umount2(mounted.c_str(), MNT_DETACH);
    }

    bool ready() const { return loop && !loop->device().empty(); }
    // Dereferences loop, so it may be called only once ready() has returned true.
    std::string device() const { return loop->device(); }
    // What findmnt says of the device's mounts (empty when none).
    std::string findmnt() const {
        // findmnt's exit status is not looked at; a device without mounts shows as empty output.
        std::string output;
        runProgram({"findmnt", "-J", "-o", "TARGET,OPTIONS", "-S", device()}, &output);
        return output;
    }

    testing::TemporaryFolder folder{"/tmp/tessarine-diskutil-mount-XXXXXX"};
    std::string image, root, point;
    std::optional<testing::ScratchLoop> loop;
};

// A non-empty result is the text for GTEST_SKIP; the loop device check comes before the tools.
std::string diskutilMountSkipReason(const std::vector<const char*>& tools) {
    std::string reason = testing::loopDeviceSkipReason();
    if (!reason.empty()) return reason;
    for (const char* tool : tools)
        if (!programExists(tool)) return std::string("needs ") + tool;
    return {};
}

std::string fileSHA256(const std::string& path) {
    std::string output;
    runProgram({"sha256sum", path}, &output);
    return output.substr(0, 64);
}

TEST(DiskutilMount, KernelTypesMountReadOnlyWithoutReplayingAJournal) {
    struct Case {
        const char* mkfs;
        std::vector<std::string> make;
        const char* size;
        const char* journalOption;  // as the mount table shows it
    };
    // The option that stops a journal replay differs by file system: ext4 and xfs show norecovery,
    // btrfs shows rescue=nologreplay.
    const Case cases[] = {
        {"mkfs.ext4", {"mkfs.ext4", "-q", "-L", "Label"}, "8M", "norecovery"},
        {"mkfs.xfs", {"mkfs.xfs", "-q", "-L", "Label"}, "320M", "norecovery"},
        {"mkfs.btrfs", {"mkfs.btrfs", "-q", "-L", "Label"}, "128M", "rescue=nologreplay"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mkfs);
        if (const std::string reason = diskutilMountSkipReason({c.mkfs, "findmnt", "truncate"}); !reason.empty())
            GTEST_SKIP() << reason;
        DiskutilMountScratch scratch(c.make, c.size);
        ASSERT_TRUE(scratch.ready());
        const DiskToolAnswer answer =
            runDiskutilMount({"mount", "readOnly", "-mountPoint", scratch.point, scratch.device()}, {scratch.root, {}});
        ASSERT_EQ(answer.status, 0) << answer.output;
        // The whole output is compared, so the message has to name the volume label and end
        // without a line feed.
        EXPECT_EQ(answer.output, "Volume Label on " + scratch.device() + " mounted");
        const std::string table = scratch.findmnt();
        EXPECT_NE(table.find("\"target\": \"" + scratch.point + "\""), std::string::npos) << table;
        for (const char* option : {"ro,", "nosuid", "nodev", c.journalOption})
            EXPECT_NE(table.find(option), std::string::npos) << option << " in " << table;
        // Mounted already: refused, nothing mounted twice.
        EXPECT_EQ(runDiskutilMount({"mount", "readOnly", scratch.device()}, {scratch.root, {}}).status, 1);
    }
}

TEST(DiskutilMount, WithoutAMountPointAFolderNamedAfterTheLabelIsMadeBelowTheRoot) {
    if (const std::string reason = diskutilMountSkipReason({"mkfs.ext4", "findmnt"}); !reason.empty())
        GTEST_SKIP() << reason;
    DiskutilMountScratch scratch({"mkfs.ext4", "-q", "-L", "Label"});
    ASSERT_TRUE(scratch.ready());
    const DiskToolAnswer answer = runDiskutilMount({"mount", "readOnly", scratch.device()}, {scratch.root, {}});
    ASSERT_EQ(answer.status, 0) << answer.output;
    struct stat folder {};
    ASSERT_EQ(::lstat((scratch.root + "/Label").c_str(), &folder), 0);
    // The folder alone would not prove a mount, so findmnt has to list it for this device too.
    EXPECT_NE(scratch.findmnt().find(scratch.root + "/Label"), std::string::npos);
}

TEST(DiskutilMount, OtherVolumesAreRefusedWithTheirTypeAndNothingIsMounted) {
    struct Case {
        const char* tool;
        std::vector<std::string> make;
        const char* size;  // mkapfs makes no container below 512 MiB
        std::string text;
    };
    // true ignores its argument and exits with 0, so the third image keeps only the zeros from
    // truncate and has no type to name; its message therefore differs from the two above.
    const Case cases[] = {
        {"mkfs.vfat", {"mkfs.vfat", "-n", "Label"}, "64M", "msdos volumes cannot be mounted on this system"},
        {"mkapfs", {"mkapfs"}, "512M", "apfs volumes cannot be mounted on this system"},
        {"truncate", {"true"}, "8M", "The device holds no volume that can be mounted on this system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        if (const std::string reason = diskutilMountSkipReason({c.tool, "findmnt"}); !reason.empty())
            GTEST_SKIP() << reason;
        DiskutilMountScratch scratch(c.make, c.size);
        ASSERT_TRUE(scratch.ready());
        for (bool given : {true, false}) {
            std::vector<std::string> arguments{"mount", "readOnly"};
            // The option has to come before the device, which the tool takes as its last argument.
            if (given) arguments.insert(arguments.end(), {"-mountPoint", scratch.point});
            arguments.push_back(scratch.device());
            const DiskToolAnswer answer = runDiskutilMount(arguments, {scratch.root, {}});
            EXPECT_EQ(answer.status, 1);
            EXPECT_EQ(answer.output, c.text);
        }
        EXPECT_EQ(scratch.findmnt(), "");
        // A refused mount without -mountPoint must not leave the default folder behind.
        EXPECT_FALSE(std::filesystem::exists(scratch.root));
    }
}

TEST(DiskutilMount, AJournalThatNeedsRecoveryMountsReadOnlyAndTheImageStaysUnchanged) {
    if (const std::string reason = diskutilMountSkipReason({"mkfs.ext4", "debugfs", "sha256sum"}); !reason.empty())
        GTEST_SKIP() << reason;
    DiskutilMountScratch scratch({"mkfs.ext4", "-q", "-L", "Label"});
    ASSERT_TRUE(scratch.ready());
    // debugfs writes to the image file, not to the device, which is attached read-only.
    ASSERT_EQ(runProgram({"debugfs", "-w", "-R", "feature needs_recovery", scratch.image}), 0);
    std::string features;
    runProgram({"debugfs", "-R", "features", scratch.image}, &features);
    ASSERT_NE(features.find("needs_recovery"), std::string::npos) << features;
    // The digest has to follow the debugfs write, or the flag itself would count as a change.
    const std::string before = fileSHA256(scratch.image);

    const DiskToolAnswer answer =
        runDiskutilMount({"mount", "readOnly", "-mountPoint", scratch.point, scratch.device()}, {scratch.root, {}});
    ASSERT_EQ(answer.status, 0) << answer.output;
    // The second digest is taken only after a successful unmount, so writes at mount and at
    // unmount would both show.
    ASSERT_EQ(::umount2(scratch.point.c_str(), 0), 0);
    EXPECT_EQ(fileSHA256(scratch.image), before);
}

TEST(DiskutilMount, MalformedRequestsAreRefusedWithoutTouchingADevice) {
    // In turn: no device, no device after readOnly, no device after the mount point, a relative
    // mount point, an option after the device, and readOnly given twice.
    const std::vector<std::vector<std::string>> forms = {
        {"mount"},
        {"mount", "readOnly"},
        {"mount", "-mountPoint", "/tmp/x"},
        {"mount", "-mountPoint", "relative", "/dev/loop0"},
        {"mount", "/dev/loop0", "readOnly"},
        {"mount", "readOnly", "readOnly", "/dev/loop0"},
    };
    for (const auto& form : forms) {
        const DiskToolAnswer answer = runDiskutilMount(form, {"/nonexistent-root", {}});
        EXPECT_EQ(answer.status, 1);
        EXPECT_EQ(answer.output, "Usage: diskutil mount [readOnly] [-mountPoint DIRECTORY] DEVICE");
    }
    // These are well formed, so they get past the argument check and fail in the disk lookup, with
    // the same status but the node in the message.
    for (const char* node : {"/dev/sda", "../loop0", "/dev/loop99999999"}) {
        const DiskToolAnswer answer = runDiskutilMount({"mount", node}, {"/nonexistent-root", {}});
        EXPECT_EQ(answer.status, 1);
        EXPECT_EQ(answer.output, std::string("Could not find disk: ") + node);
    }
}

}  // namespace
}  // namespace tessarine
