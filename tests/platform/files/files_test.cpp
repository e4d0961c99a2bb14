/*
 * Checks mountinfo parsing against fixed text, then asks the running kernel about mounts, network
 * volumes, loop devices, birth times and inode flags through /proc, temporary files in /tmp and,
 * where the machine permits, a mounted loop image. Functions that return an int give 0 or an errno
 * value and write their answer through a reference; the lookups return an optional, which is empty
 * when there is no answer.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/files/file_attributes.h"
#include "platform/files/loop_devices.h"
#include "platform/files/volume_facts.h"
#include "tests/support/loop_mount.h"

namespace tessarine {
namespace {

TEST(MountInfo, ParsesFieldsAndEscapes) {
    // The optional fields master:1 and shared:2 come before the lone dash, and their number
    // varies, so the type and source have to be found from the dash and not by position. The
    // parser sees \040 and \011, octal for space and tab.
    auto entry = parseMountInfoLine(
        "36 35 98:0 /mnt1 /mnt/with\\040space rw,noatime master:1 shared:2 - nfs4 server:/export\\011x rw");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->major, 98u);
    EXPECT_EQ(entry->minor, 0u);
    EXPECT_EQ(entry->mountPoint, "/mnt/with space");
    EXPECT_EQ(entry->fileSystemType, "nfs4");
    EXPECT_EQ(entry->source, "server:/export\tx");

    // With no optional fields the dash follows the mount options directly.
    auto plain = parseMountInfoLine("27 1 254:0 / / rw,relatime - ext4 /dev/vda rw");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->source, "/dev/vda");
    EXPECT_EQ(plain->mountPoint, "/");

    // In order: an empty line, no dash, a major that is no number, nothing after the dash, and an
    // empty minor. A line that is wrong in one place gives no entry at all.
    for (const char* bad : {"", "27 1 254:0 / / rw,relatime ext4 /dev/vda rw", "27 1 x:0 / / rw - ext4 /dev/vda rw",
                            "27 1 254:0 / / rw -", "27 1 254: / / rw - ext4 /dev/vda rw"})
        EXPECT_FALSE(parseMountInfoLine(bad)) << bad;
}

TEST(MountInfo, LooksUpThisProcessTableByDeviceAndByID) {
    struct statx proc {};
    ASSERT_EQ(statx(AT_FDCWD, "/proc", 0, STATX_BASIC_STATS | STATX_MNT_ID, &proc), 0);
    // Several mounts can share one device number, bind mounts for example, so this lookup is
    // checked by type alone. A mount ID names a single mount, so there the mount point is checked
    // too.
    const auto byDevice = mountEntryForDevice(makedev(proc.stx_dev_major, proc.stx_dev_minor));
    ASSERT_TRUE(byDevice);
    EXPECT_EQ(byDevice->fileSystemType, "proc");
    const auto byID = mountEntryForID(static_cast<int>(proc.stx_mnt_id));
    ASSERT_TRUE(byID);
    EXPECT_EQ(byID->mountPoint, "/proc");
    EXPECT_EQ(byID->fileSystemType, "proc");
    EXPECT_FALSE(mountEntryForID(-1));
    EXPECT_FALSE(mountEntryForDevice(makedev(4095, 4095)));
}

TEST(NetworkVolumes, KnownByMagicAndName) {
    EXPECT_TRUE(isNetworkFileSystemMagic(0xFE534D42));   // SMB2
    EXPECT_TRUE(isNetworkFileSystemMagic(0xFF534D42));   // CIFS
    EXPECT_TRUE(isNetworkFileSystemMagic(0x6969));       // NFS
    EXPECT_FALSE(isNetworkFileSystemMagic(0xEF53));      // ext4
    EXPECT_FALSE(isNetworkFileSystemMagic(0x01021994));  // tmpfs
    for (const char* name : {"cifs", "smb3", "nfs", "nfs4"}) EXPECT_TRUE(isNetworkFileSystemName(name)) << name;
    // Names match whole: nfsd begins with nfs but does not count, and neither does fuse.sshfs.
    for (const char* name : {"ext4", "tmpfs", "fuse.sshfs", "nfsd"}) EXPECT_FALSE(isNetworkFileSystemName(name));
}

TEST(NetworkVolumes, LocalFilesAreNotNetwork) {
    char path[] = "/tmp/tessarine-files-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Starts as true, so the false below must have been written by the call. This relies on /tmp
    // being local.
    bool network = true;
    EXPECT_EQ(descriptorOnNetworkVolume(fd, network), 0);
    EXPECT_FALSE(network);
    network = true;
    EXPECT_EQ(pathOnNetworkVolume(path, network), 0);
    EXPECT_FALSE(network);
    EXPECT_EQ(pathOnNetworkVolume("/no/such/path", network), ENOENT);
    EXPECT_EQ(descriptorOnNetworkVolume(-1, network), EBADF);
    close(fd);
    unlink(path);
}

TEST(LoopDevices, FilesOnOrBehindLoopDevicesAreFound) {
    if (auto reason = testing::LoopMount::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    testing::LoopMount loop;
    ASSERT_TRUE(loop.ready()) << "could not attach and mount a loop device";

    std::string inner = loop.mountPoint() + "/inner";
    int fd = open(inner.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct stat status {};
    ASSERT_EQ(fstat(fd, &status), 0);
    EXPECT_EQ(volumeRestsOnLoop(status.st_dev), std::optional<bool>(true));
    close(fd);

    struct stat device {};
    // st_rdev is the device that the node stands for; st_dev would be the file system that holds
    // the node.
    ASSERT_EQ(stat(loop.device().c_str(), &device), 0);
    EXPECT_EQ(blockDeviceRestsOnLoop(device.st_rdev), std::optional<bool>(true));

    struct stat image {};
    ASSERT_EQ(stat(loop.image().c_str(), &image), 0);
    EXPECT_TRUE(fileBacksLoopDevice(image.st_dev, image.st_ino));
    EXPECT_TRUE(fileBacksLoopDevice(image.st_dev, image.st_ino, true));  // attached writable
    EXPECT_EQ(volumeRestsOnLoop(image.st_dev), std::optional<bool>(false));
    // A file inside the mounted volume rests on the loop device but is not the image behind it.
    EXPECT_FALSE(fileBacksLoopDevice(status.st_dev, status.st_ino));
}

// An empty optional keeps "not known" apart from a plain false.
TEST(LoopDevices, UnknownDeviceIsNotAnswered) { EXPECT_EQ(blockDeviceRestsOnLoop(makedev(4095, 4095)), std::nullopt); }

TEST(FileAttributes, BirthTimeAndInodeFlags) {
    char path[] = "/tmp/tessarine-attrs-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    auto born = fileBirthTime(fd);
    // Two empty answers also compare equal, which covers a file system that records no birth time.
    auto again = fileBirthTime(fd);
    EXPECT_EQ(born, again);
    if (born) {
        EXPECT_GT(born->seconds, 0);
    }
    // All bits are set beforehand, so a call that reported success without writing the flags would
    // fail the mask check.
    unsigned flags = 0xFFFFFFFF;
    int result = fileInodeFlags(fd, flags);
    if (result == 0) {
        EXPECT_EQ(flags & (FS_IMMUTABLE_FL | FS_APPEND_FL), 0u);
    } else {
        // ENOTTY is the usual answer of a file system without this ioctl.
        EXPECT_EQ(result, ENOTTY);
    }
    EXPECT_EQ(fileInodeFlags(-1, flags), EBADF);
    EXPECT_EQ(fileBirthTime(-1), std::nullopt);
    close(fd);
    unlink(path);
}

}  // namespace
}  // namespace tessarine
