/*
 * Creates containers with a ready-made file system inside and has independent tools judge the
 * result. The helpers decrypt a container into a plain image, then read it with blkid, the file
 * system's checker or the engine's free map. Successful creations must hold an empty, consistent
 * file system that also opens in a session or mounts through the module host. The failure tests
 * use FormattingHooks to interfere at chosen points of a creation. The tests also look for
 * leftovers, such as workspaces in a private TMPDIR, loop devices and container files.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "engine/creation/hidden_filesystem_preparation_error.h"
#include "engine/creation/prepared_tvc_file_system.h"
#include "engine/creation/tvc_native_file_system.h"
#include "engine/session/storage_creation_control.h"
#include "engine/session/storage_session.h"
#include "sector/tvc_sector_disk.h"
#include "sector/tvc_sector_image_writer.h"
#include "tests/engine/creation/full/creation_fixture.h"
#include "tests/engine/creation/full/formatting_hooks.h"
#include "tests/engine/creation/full/prepared_formatting_fixture.h"
#include "tests/fsextension/reader/spawned_host.h"
#include "tests/support/regex_text.h"

namespace tessarine {
namespace {

using creation_test::FormattingHooks;
using creation_test::namesIn;
using F = TVCNativeFileSystem;

// The size of the whole container. The data area is 4096 bytes smaller: 67108864 - 4096 =
// 67104768.
constexpr uint64_t kFormattedBytes = 64ull << 20;
constexpr const char* kFormattedPassword = "formatted";

// TMPDIR pointed at a folder of the test's own, where the workspaces go.
class WorkspaceFolder {
public:
    // The old value is copied before setenv, because the pointer from getenv may no longer be
    // valid after the environment changes. TMPDIR belongs to the whole process, so two of these
    // objects must be nested and not overlap otherwise.
    WorkspaceFolder() {
        if (const char* earlier = std::getenv("TMPDIR")) earlier_ = earlier;
        setenv("TMPDIR", folder_.path().c_str(), 1);
    }
    // An unset variable is unset again and not left as an empty string. The body runs before
    // folder_ is destroyed, so TMPDIR has its old value again by then.
    ~WorkspaceFolder() {
        if (earlier_)
            setenv("TMPDIR", earlier_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    // True once the creations have removed their workspaces from the folder.
    bool empty() const { return namesIn(folder_.path()).empty(); }

private:
    testing::TemporaryFolder folder_;
    // Empty when TMPDIR was not set, which differs from being set to an empty string.
    std::optional<std::string> earlier_;
};

// The decrypted volume of a container, copied into a plain file.
std::string decryptedImage(const std::string& container, const std::string& image, uint64_t& dataSize) {
    const int fd = ::open(container.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string password = kFormattedPassword;
    // The credentials only point into the password string, so that local has to outlive the open
    // call.
    const TVCSectorDisk::Credentials credentials{
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(password.data()), password.size()), {}, {}};
    // The descriptor is closed straight after this and the reads below go through the disk object
    // alone.
    std::shared_ptr<TVCSectorDisk> disk = TVCSectorDisk::open(fd, credentials, true);
    ::close(fd);
    dataSize = disk->geometry().size;
    // O_EXCL makes the copy start from a new file; the image name must not be in use yet.
    const int out = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::vector<uint8_t> buffer(1 << 20);
    // Copies in steps of up to 1 MiB and advances by what was really read. With 67104768 bytes the
    // last round starts at 66060288 and has 1044480 bytes left, less than the buffer. An empty
    // read or a short write ends the loop and leaves a short image for the later checks to reject.
    for (uint64_t at = 0; at < dataSize;) {
        const size_t got = disk->read(buffer, at);
        if (got == 0 || ::pwrite(out, buffer.data(), got, off_t(at)) != ssize_t(got)) break;
        at += got;
    }
    ::close(out);
    disk->close();
    return image;
}

// The -p option probes the file's contents directly and bypasses blkid's cache, which could hold
// an older result. A file without a known signature gives an empty string, which matches none of
// the expected types.
std::string blkidTypeOf(const std::string& file) {
    std::string type;
    testing::runProgram({"blkid", "-p", "-o", "value", "-s", "TYPE", file}, &type);
    while (!type.empty() && type.back() == '\n') type.pop_back();
    return type;
}

// Free bytes of a file-system image as the engine's map counts them.
uint64_t freeBytesOf(const std::string& image) {
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    ::fstat(fd, &status);
    // Follows the free map's callback convention: 0 for success with the byte count in delivered,
    // otherwise an errno value. It captures nothing, so it converts to a plain C function pointer,
    // and the descriptor travels through the context.
    auto read = [](void* context, uint64_t offset, void* buffer, size_t count, size_t* delivered) -> int32_t {
        const ssize_t got = ::pread(*static_cast<int*>(context), buffer, count, off_t(offset));
        if (got < 0) return errno;
        *delivered = size_t(got);
        return 0;
    };
    // The context is the address of this variable, so it has to stay alive until the map has been
    // built.
    int descriptor = fd;
    const TVMTVCFreeMapSource source{&descriptor, uint64_t(status.st_size), read, nullptr};
    TVMTVCFreeMap map{};
    const int32_t status_ = tvm_tvc_filesystem_free_map(&source, &map);
    // The total is taken out before the map is released. A failed count becomes 0 free bytes,
    // which makes the whole volume look used and so fails the comparison with the copied bytes.
    const uint64_t total = status_ == 0 ? map.totalBytes : 0;
    tvm_tvc_free_map_release(&map);
    ::close(fd);
    return total;
}

// A FAT or exFAT image's data area and its free part in bytes, as the file
// system's own tools count them.
struct ClusterSpace {
    // Both values stay 0 when a tool's report does not have the expected wording. The mounting
    // test asserts on them before it compares sizes.
    uint64_t total = 0, free = 0;
};

// Gives the first capture group as a number, or 0 when the pattern does not match. Patterns need
// one group that holds digits only, since stoull throws on other text.
uint64_t numberIn(const std::string& text, const std::string& pattern) {
    const auto found = test::regexSearch(text, pattern);
    return found && (*found)[1] ? std::stoull(*(*found)[1]) : 0;
}

// Both tools report clusters, which are turned into bytes here. fsck.fat prints used/total, so
// free is a difference: with 2048 bytes per cluster and "files, 1/100 clusters" the total is
// 204800 and the free part 99 * 2048 = 202752.
ClusterSpace clusterSpaceOf(F fileSystem, const std::string& image) {
    std::string report;
    if (fileSystem == F::fat) {
        // The -n option keeps the checker from changing the image, and -v makes it print the
        // cluster size that the first pattern looks for.
        testing::runProgram({"fsck.fat", "-n", "-v", image}, &report);
        const uint64_t cluster = numberIn(report, R"((\d+) bytes per cluster)");
        const uint64_t clusters = numberIn(report, R"(files, \d+/(\d+) clusters)");
        const uint64_t used = numberIn(report, R"(files, (\d+)/\d+ clusters)");
        return {clusters * cluster, (clusters - used) * cluster};
    }
    // dump.exfat states the free clusters itself, so nothing has to be subtracted.
    testing::runProgram({"dump.exfat", image}, &report);
    const uint64_t cluster = numberIn(report, R"(Cluster size:\s+(\d+))");
    return {numberIn(report, R"(Total Clusters:\s+(\d+))") * cluster,
            numberIn(report, R"(Free Clusters:\s+(\d+))") * cluster};
}

// The size, used and available bytes df reports for the volume at `point`.
std::vector<uint64_t> dfBytesOf(const std::string& point) {
    std::string report;
    // A block size of 1 makes df print plain bytes, so its own rounding to larger units cannot
    // hide a difference.
    testing::runProgram({"df", "--block-size=1", "--output=size,used,avail", point}, &report);
    std::istringstream lines(report);
    std::string heading;
    // The first line holds the column headings and is thrown away. If df printed nothing, the
    // three values remain 0.
    std::getline(lines, heading);
    std::vector<uint64_t> bytes(3);
    lines >> bytes[0] >> bytes[1] >> bytes[2];
    return bytes;
}

// Whether something is mounted on the folder `point`.
bool folderIsMounted(const std::string& point) {
    // A mounted folder is on another device than its parent, because ".." at the root of a mount
    // leads out to the folder that holds the mount point. A path that cannot be examined counts as
    // not mounted.
    struct stat folder {
    }, parent{};
    return ::stat(point.c_str(), &folder) == 0 && ::stat((point + "/..").c_str(), &parent) == 0 &&
           folder.st_dev != parent.st_dev;
}

// Whatever is still mounted on the folder is detached when the test ends.
class DetachedAtTestEnd {
public:
    explicit DetachedAtTestEnd(std::string point) : point_(std::move(point)) {}
    ~DetachedAtTestEnd() {
        // MNT_DETACH takes the mount out of the tree at once even if something still uses it, so a
        // failed test does not leave it in place.
        if (folderIsMounted(point_)) ::umount2(point_.c_str(), MNT_DETACH);
    }
    // A copy would try to detach the same folder a second time, so copying is ruled out.
    DetachedAtTestEnd(const DetachedAtTestEnd&) = delete;
    DetachedAtTestEnd& operator=(const DetachedAtTestEnd&) = delete;

private:
    std::string point_;
};

TEST(FormattedCreation, FatAndExFATContainersHoldACheckedEmptyFileSystem) {
    if (auto reason = creation_test::skipReasonForLoops(); !reason.empty()) GTEST_SKIP() << reason;
    struct Case {
        F fileSystem;
        const char* type;
        const char* checker;
    };
    for (const Case& c : {Case{F::fat, "vfat", "fsck.fat"}, Case{F::exfat, "exfat", "fsck.exfat"}}) {
        SCOPED_TRACE(c.type);
        // The folders, control and hooks are made anew for each file system, so the counts below
        // belong to one creation.
        WorkspaceFolder workspaces;
        creation_test::ShmFolder folder;
        testing::TemporaryFolder scratch;
        const std::string path = folder.file("formatted.tvc");
        StorageCreationControl control([](double) {});
        FormattingHooks hooks;
        ASSERT_NO_THROW(StorageSession::createFormatted(path, kFormattedPassword, kFormattedBytes, c.fileSystem,
                                                        nullptr, {}, {}, &control, false, nullptr,
                                                        TVCSectorImageWriter()));
        // The container is the only name in its folder, so no temporary file stayed beside it.
        EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"formatted.tvc"}));
        EXPECT_TRUE(workspaces.empty());
        EXPECT_EQ(hooks.initializations, 1);
        ASSERT_EQ(hooks.attachedImages.size(), 1u);
        // The image was attached to a loop device while it was formatted; none may still be backed
        // by it once the creation has returned.
        EXPECT_EQ(creation_test::loopsBackedBy(hooks.attachedImages[0]), std::vector<std::string>{});

        uint64_t dataSize = 0;
        const std::string image = decryptedImage(path, scratch.file("volume.img"), dataSize);
        // The engine's layout leaves the header's 4096 bytes out of the data area.
        EXPECT_EQ(dataSize, kFormattedBytes - 4096);
        EXPECT_EQ(blkidTypeOf(image), c.type);
        EXPECT_EQ(testing::runProgram({c.checker, "-n", image}), 0);
        // The bytes copied into the container are exactly those the image does not count as free.
        // The copy thus skips free space and leaves out no used part.
        EXPECT_EQ(hooks.copiedBytes, dataSize - freeBytesOf(image));
        // An almost empty file system must cost little copying: less than 16776192 of the 67104768
        // bytes.
        EXPECT_LT(hooks.copiedBytes, dataSize / 4);

        StorageSession session(path, kFormattedPassword, false);
        EXPECT_TRUE(session.list("/").empty());
        // The bounds are wide on purpose, since the file system's own tables take a share that
        // differs between FAT and exFAT.
        EXPECT_GT(session.usableSpace(), dataSize / 2);
        EXPECT_LE(session.usableSpace(), dataSize);
        session.close();
    }
}

// The shipped module host serves the new container: an empty root, and df
// gives the sizes the file system's own tools count, in whole 4096-byte blocks.
TEST(FormattedCreation, FatAndExFATContainersMountEmptyWithTheirFileSystemsSizes) {
    // Collects the first requirement that is not met; later checks are passed over once a reason
    // is set, so the skip message names one cause.
    std::string reason = creation_test::skipReasonForLoops();
    if (reason.empty()) reason = fsextension_test::mountSkipReason();
    for (const char* tool : {"fsck.fat", "dump.exfat", "df"})
        if (reason.empty() && !testing::programExists(tool)) reason = std::string("needs ") + tool;
    if (!reason.empty()) GTEST_SKIP() << reason;
    for (F fileSystem : {F::fat, F::exfat}) {
        SCOPED_TRACE(std::string(TVCNativeFileSystems::rawValue(fileSystem)));
        WorkspaceFolder workspaces;
        creation_test::ShmFolder folder;
        testing::TemporaryFolder scratch;
        const std::string path = folder.file("mounted.tvc");
        ASSERT_NO_THROW(StorageSession::createFormatted(path, kFormattedPassword, kFormattedBytes, fileSystem, nullptr,
                                                        {}, {}, nullptr, false, nullptr, TVCSectorImageWriter()));
        uint64_t dataSize = 0;
        const ClusterSpace space =
            clusterSpaceOf(fileSystem, decryptedImage(path, scratch.file("volume.img"), dataSize));
        // Unreadable tool output would give 0 here. Stopping at this point reports that directly,
        // before a host is started for a comparison that cannot succeed.
        ASSERT_GT(space.total, dataSize / 2);
        ASSERT_GT(space.free, 0u);

        fsextension_test::SpawnedHost mount(path, kFormattedPassword);
        ASSERT_TRUE(mount.mounted()) << mount.readyLine() << mount.hostLog();
        EXPECT_TRUE(fsextension_test::storageMountAt(mount.mountPoint()));
        EXPECT_EQ(namesIn(mount.mountPoint()), std::set<std::string>{});
        // Integer division drops a partial block. With 204800 bytes in total and 202752 free, size
        // stays 204800 and available becomes 49 * 4096 = 200704. The used column is then the
        // difference of the rounded values, 4096, and not the 2048 bytes really in use.
        const uint64_t size = space.total / 4096 * 4096, available = space.free / 4096 * 4096;
        EXPECT_EQ(dfBytesOf(mount.mountPoint()), (std::vector<uint64_t>{size, size - available, available}));
        // Ejecting is part of the test: the host has to end the mount without an error, and its
        // log is shown if it does not.
        EXPECT_EQ(mount.eject(), 0) << mount.hostLog();
    }
}

TEST(FormattedCreation, ApfsContainersPassTheirChecker) {
    if (auto reason = creation_test::skipReasonForLoops(); !reason.empty()) GTEST_SKIP() << reason;
    if (!testing::programExists("apfsck")) GTEST_SKIP() << "needs apfsck";
    WorkspaceFolder workspaces;
    testing::TemporaryFolder folder, scratch;
    const std::string path = folder.file("apfs.tvc");
    // The APFS formatter makes no container under 128 MiB.
    ASSERT_NO_THROW(StorageSession::createFormatted(path, kFormattedPassword, (128ull << 20) + 4096, F::apfs, nullptr,
                                                    {}, {}, nullptr, false, nullptr, TVCSectorImageWriter()));
    uint64_t dataSize = 0;
    const std::string image = decryptedImage(path, scratch.file("volume.img"), dataSize);
    // The container was made 4096 bytes larger than 128 MiB to allow for the header: 134221824 -
    // 4096 = 134217728, which is exactly the formatter's minimum.
    EXPECT_EQ(dataSize, 128ull << 20);
    EXPECT_EQ(blkidTypeOf(image), "apfs");
    EXPECT_EQ(testing::runProgram({"apfsck", image}), 0);
    EXPECT_TRUE(workspaces.empty());
}

// Drives several failing creations through the same path and looks for leftovers once at the end.
// The hooks and the image list are shared, so the final counts cover all the attempts together.
TEST(FormattedCreation, FailuresLeaveNoFileWorkspaceOrLoopDevice) {
    if (auto reason = creation_test::skipReasonForLoops(); !reason.empty()) GTEST_SKIP() << reason;
    WorkspaceFolder workspaces;
    creation_test::ShmFolder folder;
    const std::string path = folder.file("failing.tvc");
    std::vector<std::string> images;
    // Turns the result of a creation into text so that the expectations can be plain comparisons.
    // A completed creation gives "created", which none of the cases expects, and other exception
    // types leave the lambda and fail the test.
    auto outcome = [&](F fileSystem, uint64_t size, StorageCreationControl* control) -> std::string {
        try {
            StorageSession::createFormatted(path, kFormattedPassword, size, fileSystem, nullptr, {}, {}, control, false,
                                            nullptr, TVCSectorImageWriter());
        } catch (const HiddenFilesystemPreparationError& error) {
            return error.detail;
        } catch (const CancellationError&) {
            return "cancelled";
        } catch (const PlatformError& error) {
            return "posix " + std::to_string(error.errorCode());
        }
        return "created";
    };
    FormattingHooks hooks;
    hooks.beforeInitialization = [&](const TVMTVCReadOnlyIO& source) {
        // The read-only source's context is the prepared file system itself, which is how the hook
        // learns the image's path. The list shows which attempts got as far as initializing a
        // container.
        images.push_back(static_cast<PreparedTVCFileSystem*>(source.context)->image());
    };
    // The message must name the personality of the requested variant, so the four are tried one by
    // one.
    for (F hfs : {F::hfsPlus, F::journaledHFSPlus, F::hfsX, F::journaledHFSX}) {
        const std::string detail = outcome(hfs, 32ull << 20, nullptr);
        EXPECT_NE(detail.find(std::string(*TVCNativeFileSystems::diskutilPersonality(hfs)) +
                              ": no formatter for this file system on this system\n"),
                  std::string::npos)
            << detail;
    }
    // The formatter itself refuses: its standard error and the workspace are in the text.
    const std::string refused = outcome(F::apfs, (32ull << 20) + 4096, nullptr);
    // The container's data area would be 32 MiB, below the 128 MiB that the APFS formatter needs.
    // The text must carry both the formatter's own complaint and the workspace name.
    EXPECT_NE(refused.find("small containers are not supported"), std::string::npos) << refused;
    EXPECT_NE(refused.find("TVM-EmptyFilesystem-"), std::string::npos) << refused;
    // The disk and the image disagree on the size.
    hooks.afterDiskOpen = [](TVMTVCProbeInfo& info) { info.size -= 512; };
    // The hook reports the opened disk 512 bytes smaller than it is, and the creation has to stop
    // with EIO instead of copying an image that does not fit.
    EXPECT_EQ(outcome(F::fat, 8ull << 20, nullptr), "posix " + std::to_string(EIO));
    // Cleared so that the next attempt fails through the cancellation and not through the false
    // size.
    hooks.afterDiskOpen = nullptr;
    // Cancelled while the image is copied.
    StorageCreationControl control([](double) {});
    // Replaces the earlier hook, so it has to record the image itself before it cancels.
    // Cancelling here comes after the image is ready and before the container is initialized.
    hooks.beforeInitialization = [&](const TVMTVCReadOnlyIO& source) {
        images.push_back(static_cast<PreparedTVCFileSystem*>(source.context)->image());
        control.cancel();
    };
    EXPECT_EQ(outcome(F::exfat, 8ull << 20, &control), "cancelled");
    // Only the cancelled attempt reached the initialization. The HFS variants, the APFS refusal
    // and the size mismatch all ended earlier.
    EXPECT_EQ(images.size(), 1u);
    EXPECT_TRUE(namesIn(folder.path()).empty());
    EXPECT_TRUE(workspaces.empty());
    // The size mismatch and the cancellation had their images attached.
    EXPECT_EQ(hooks.attachedImages.size(), 2u);
    // Having been attached is expected for these two images; still being attached is not.
    for (const std::string& image : hooks.attachedImages)
        EXPECT_EQ(creation_test::loopsBackedBy(image), std::vector<std::string>{}) << image;
}

// Something mounts the image between its attachment and its checks: the
// creation fails, and the mount, the device, the workspace and the container
// all go.
TEST(FormattedCreation, AnImageMountedBehindItsBackFailsAndLeavesNothing) {
    // The test needs exfat-fuse for the intruding mount as well as loop devices for the creation,
    // so either one missing skips it.
    auto reason = creation_test::ImageMount::skipReason(creation_test::ImageMount::Kind::exfatFuse);
    if (reason.empty()) reason = creation_test::skipReasonForLoops();
    if (!reason.empty()) GTEST_SKIP() << reason;
    WorkspaceFolder workspaces;
    creation_test::ShmFolder folder;
    testing::TemporaryFolder point;
    // Declared after the folder and therefore destroyed before it, so a leftover mount is detached
    // while its mount point still exists.
    DetachedAtTestEnd detached(point.path());
    const std::string path = folder.file("mounted.tvc");
    FormattingHooks hooks;
    // Stays -1 if the hook never runs, which the check for 0 further down tells apart from a
    // successful mount.
    int mounted = -1;
    hooks.afterAttach = [&](const std::string& device) {
        // Mounts the attached loop device read-only, so the image's contents stay as formatted and
        // the mount itself is what the creation has to object to.
        mounted = testing::runProgram({"mount.exfat-fuse", "-o", "ro", device, point.path()});
    };
    try {
        StorageSession::createFormatted(path, kFormattedPassword, 8ull << 20, F::exfat, nullptr, {}, {}, nullptr, false,
                                        nullptr, TVCSectorImageWriter());
        ADD_FAILURE() << "a mounted image was accepted";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.errorCode(), EIO);
    }
    // Confirms that the intruding mount really took place; otherwise the EIO could have come from
    // some other failure.
    EXPECT_EQ(mounted, 0);
    // The creation gave up before it started on the container.
    EXPECT_EQ(hooks.initializations, 0);
    // The guard object has not run yet at this point, so the creation itself must have removed the
    // mount.
    EXPECT_FALSE(folderIsMounted(point.path()));
    EXPECT_TRUE(namesIn(folder.path()).empty());
    EXPECT_TRUE(workspaces.empty());
    ASSERT_EQ(hooks.attachedImages.size(), 1u);
    // The loop device must be gone too, although a mounted file system was using it when the
    // creation failed.
    EXPECT_EQ(creation_test::loopsBackedBy(hooks.attachedImages[0]), std::vector<std::string>{});
}

}  // namespace
}  // namespace tessarine
