// The volume mount against real loop devices: the kernel's types mount with
// nosuid,nodev and, read-only, without replaying a journal; every other
// volume is refused with its type and nothing is mounted.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/errors/platform_error.h"
#include "platform/disks/disk_volume_mount.h"
#include "tests/support/mount_table_root_can_reach.h"
#include "tests/support/native_disk_fixtures.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using testing::programExists;
using testing::runProgram;

// A read-only loop device over a fresh image, and the folders a mount may
// use; whatever got mounted is unmounted before the device is detached.
class VolumeMountScratch {
public:
    // Failure is not thrown: each failed step returns early and leaves loop empty, so a test must
    // check ready() before it uses device(). The file system is made on the plain image file
    // first, because the loop device attached last is read-only.
    explicit VolumeMountScratch(const std::vector<std::string>& make, const char* size = "8M") {
        image = folder.file("volume.img");
        root = folder.file("root");
        point = folder.file("point");
        std::filesystem::create_directories(point);
        if (runProgram({"truncate", "-s", size, image}) != 0) return;
        std::vector<std::string> command = make;
        command.push_back(image);
        if (runProgram(testing::inMountTableRootCanReach(command)) != 0) return;
        loop.emplace(image, true);
    }
    // The body runs before the members are destroyed, so the device is still attached here. Both
    // places a test can mount at are tried; the second is right only while the volume label is
    // Label. A plain unmount that fails is followed by a lazy one, and an error from a place where
    // nothing is mounted is ignored.
    ~VolumeMountScratch() {
        for (const std::string& mounted : {point, root + "/Label"})
            if (::umount2(mounted.c_str(), 0) != 0) ::umount2(mounted.c_str(), MNT_DETACH);
    }

    bool ready() const { return loop && !loop->device().empty(); }
    std::string device() const { return loop->device(); }
    // What findmnt says of the device's mounts (empty when none).
    std::string findmnt() const {
        std::string output;
        runProgram({"findmnt", "-J", "-o", "TARGET,OPTIONS", "-S", device()}, &output);
        return output;
    }

    // Declared before loop and so destroyed after it: the image file outlasts the device that uses
    // it.
    testing::TemporaryFolder folder{"/tmp/tessarine-volume-mount-XXXXXX"};
    std::string image, root, point;
    std::optional<testing::ScratchLoop> loop;
};

// Returns the first thing missing, or an empty string when the test can run.
std::string volumeMountSkipReason(const std::vector<const char*>& tools) {
    std::string reason = testing::loopDeviceSkipReason();
    if (!reason.empty()) return reason;
    for (const char* tool : tools)
        if (!programExists(tool)) return std::string("needs ") + tool;
    return {};
}

// The refusal of a mount: its code and its text; 0 and "" when it mounted.
struct Refusal {
    int code = 0;
    std::string text;
    friend bool operator==(const Refusal&, const Refusal&) = default;
};
// Turns the exception into a value that a test can compare. Other exception types pass through and
// fail the test.
Refusal mountRefusal(const DiskVolumeMountRequest& request, const DiskVolumeMountContext& context) {
    try {
        mountDiskVolume(request, context);
    } catch (const PlatformError& error) {
        return {error.errorCode(), error.description()};
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const Refusal& refusal) {
    return out << refusal.code << " " << refusal.text;
}

// sha256sum prints 64 hex digits and then the file name; the cut keeps the digest alone.
std::string fileSHA256(const std::string& path) {
    std::string output;
    runProgram({"sha256sum", path}, &output);
    return output.substr(0, 64);
}

TEST(DiskVolumeMount, KernelTypesMountReadOnlyWithoutReplayingAJournal) {
    struct Case {
        const char* mkfs;
        std::vector<std::string> make;
        const char* size;
        const char* journalOption;  // as the mount table shows it
    };
    const Case cases[] = {
        {"mkfs.ext4", {"mkfs.ext4", "-q", "-L", "Label"}, "8M", "norecovery"},
        {"mkfs.xfs", {"mkfs.xfs", "-q", "-L", "Label"}, "320M", "norecovery"},
        {"mkfs.btrfs", {"mkfs.btrfs", "-q", "-L", "Label"}, "128M", "rescue=nologreplay"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mkfs);
        // A skip returns from the whole test, so the cases after one with a missing tool are not
        // run either.
        if (const std::string reason = volumeMountSkipReason({c.mkfs, "findmnt", "truncate"}); !reason.empty())
            GTEST_SKIP() << reason;
        VolumeMountScratch scratch(c.make, c.size);
        ASSERT_TRUE(scratch.ready());
        ASSERT_EQ(mountRefusal({scratch.device(), true, scratch.point}, {scratch.root, {}}), Refusal{});
        const std::string table = scratch.findmnt();
        EXPECT_NE(table.find("\"target\": \"" + scratch.point + "\""), std::string::npos) << table;
        // Plain substring search in the JSON text: "ro," carries its comma because the two letters
        // alone could match inside another word.
        for (const char* option : {"ro,", "nosuid", "nodev", c.journalOption})
            EXPECT_NE(table.find(option), std::string::npos) << option << " in " << table;
        // Mounted already: refused, nothing mounted twice.
        EXPECT_EQ(mountRefusal({scratch.device(), true, std::nullopt}, {scratch.root, {}}),
                  (Refusal{EBUSY, "Volume on " + scratch.device() + " is already mounted at " + scratch.point}));
    }
}

TEST(DiskVolumeMount, WithoutAMountPointAFolderNamedAfterTheLabelIsMadeBelowTheRoot) {
    if (const std::string reason = volumeMountSkipReason({"mkfs.ext4", "findmnt"}); !reason.empty())
        GTEST_SKIP() << reason;
    VolumeMountScratch scratch({"mkfs.ext4", "-q", "-L", "Label"});
    ASSERT_TRUE(scratch.ready());
    // root does not exist yet, so the mount has to create both root and the folder Label inside
    // it.
    ASSERT_EQ(mountRefusal({scratch.device(), true, std::nullopt}, {scratch.root, {}}), Refusal{});
    struct stat folder {};
    ASSERT_EQ(::lstat((scratch.root + "/Label").c_str(), &folder), 0);
    EXPECT_NE(scratch.findmnt().find(scratch.root + "/Label"), std::string::npos);
}

TEST(DiskVolumeMount, OtherVolumesAreRefusedWithTheirTypeAndNothingIsMounted) {
    struct Case {
        const char* tool;
        std::vector<std::string> make;
        const char* size;  // mkapfs makes no container below 512 MiB
        Refusal refusal;
    };
    // vfat is expected under the name msdos. The last case runs true, which ignores the image path
    // and succeeds, so the image stays the zero-filled file that truncate made and holds no file
    // system.
    const Case cases[] = {
        {"mkfs.vfat", {"mkfs.vfat", "-n", "Label"}, "64M", {ENOTSUP, "msdos volumes cannot be mounted on this system"}},
        {"mkapfs", {"mkapfs"}, "512M", {ENOTSUP, "apfs volumes cannot be mounted on this system"}},
        {"truncate", {"true"}, "8M", {ENOTSUP, "The device holds no volume that can be mounted on this system"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        if (const std::string reason = volumeMountSkipReason({c.tool, "findmnt"}); !reason.empty())
            GTEST_SKIP() << reason;
        VolumeMountScratch scratch(c.make, c.size);
        ASSERT_TRUE(scratch.ready());
        for (bool given : {true, false}) {
            const DiskVolumeMountRequest request{scratch.device(), true,
                                                 given ? std::optional<std::string>(scratch.point) : std::nullopt};
            EXPECT_EQ(mountRefusal(request, {scratch.root, {}}), c.refusal);
        }
        EXPECT_EQ(scratch.findmnt(), "");
        // The round without a mount point would use a folder below root, so its absence shows that
        // a refused mount leaves no folder behind.
        EXPECT_FALSE(std::filesystem::exists(scratch.root));
    }
}

TEST(DiskVolumeMount, AJournalThatNeedsRecoveryMountsReadOnlyAndTheImageStaysUnchanged) {
    if (const std::string reason = volumeMountSkipReason({"mkfs.ext4", "debugfs", "sha256sum"}); !reason.empty())
        GTEST_SKIP() << reason;
    VolumeMountScratch scratch({"mkfs.ext4", "-q", "-L", "Label"});
    ASSERT_TRUE(scratch.ready());
    // Sets the flag in the image file itself, since the loop device is read-only; the kernel then
    // sees a journal that was not cleanly closed.
    ASSERT_EQ(runProgram({"debugfs", "-w", "-R", "feature needs_recovery", scratch.image}), 0);
    std::string features;
    runProgram({"debugfs", "-R", "features", scratch.image}, &features);
    // Without the flag the mount below would have no journal recovery to leave out and the test
    // would prove nothing.
    ASSERT_NE(features.find("needs_recovery"), std::string::npos) << features;
    // Taken after debugfs, which changes the image itself.
    const std::string before = fileSHA256(scratch.image);

    ASSERT_EQ(mountRefusal({scratch.device(), true, scratch.point}, {scratch.root, {}}), Refusal{});
    // Unmounting first brings any write made at unmount into the second digest.
    ASSERT_EQ(::umount2(scratch.point.c_str(), 0), 0);
    EXPECT_EQ(fileSHA256(scratch.image), before);
}

TEST(DiskVolumeMount, MalformedRequestsAreRefusedWithoutTouchingADevice) {
    // An empty mount point is not the same as none: "" gives EINVAL, while nullopt goes on to the
    // disk lookup. The message repeats the rejected text as it was given, so ../loop0 is reported
    // with its dots.
    const std::vector<std::pair<DiskVolumeMountRequest, Refusal>> refused = {
        {{"/dev/loop0", true, "relative"}, {EINVAL, "Not an absolute mount point: relative"}},
        {{"/dev/loop0", false, ""}, {EINVAL, "Not an absolute mount point: "}},
        {{"", true, std::nullopt}, {ENOENT, "Could not find disk: "}},
        {{"/dev/sda", false, std::nullopt}, {ENOENT, "Could not find disk: /dev/sda"}},
        {{"../loop0", false, std::nullopt}, {ENOENT, "Could not find disk: ../loop0"}},
        {{"/dev/loop99999999", false, std::nullopt}, {ENOENT, "Could not find disk: /dev/loop99999999"}},
    };
    for (const auto& [request, refusal] : refused) {
        SCOPED_TRACE(request.node);
        EXPECT_EQ(mountRefusal(request, {"/nonexistent-root", {}}), refusal);
    }
}

}  // namespace
}  // namespace tessarine
