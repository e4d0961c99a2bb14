/*
 * Runs storage creation on real ext4, exFAT and NTFS volumes, where the file system itself decides
 * which way of publishing works. Each test mounts its own image, creates storages or staged files
 * on it, and then checks the contents, the owner's calls and the names left on the volume. Tests
 * skip when the tools or rights for a mount are absent. The staged-file tests follow one order:
 * write through the descriptor, publish, then discard, which is called after success as well as
 * after failure.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/errors/platform_error.h"
#include "engine/creation/storage_creation_file.h"
#include "engine/creation/tvc_storage_creation_options.h"
#include "engine/interface/c/tvm_tvc.h"
#include "engine/session/storage_session.h"
#include "tests/engine/creation/full/creation_fixture.h"
#include "tests/support/scoped_file_system_type_name.h"

namespace tessarine {
// Declared before the unnamed namespace opens, because inside it the name would have internal
// linkage and refer to a different function.
void checkOptionsCreation(const std::string& folderPath, bool readOnlyChecks);
namespace {

using creation_test::ImageMount;
using creation_test::namesIn;
using creation_test::RecordingOwnership;

// A failed lookup becomes text such as "error 5", so a failing comparison prints the error number
// instead of an empty name.
std::string typeNameOf(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string name;
    int error = fileSystemTypeName(fd, name);
    ::close(fd);
    return error ? "error " + std::to_string(error) : name;
}

// Expects an empty root, so it can run only once on each fresh storage. It leaves "/f" holding
// "ok" behind, which the ext4 test reads again afterwards.
std::string expectSessionWorks(const std::string& path, StorageSession::Kind kind) {
    StorageSession session(path, "pw", false);
    EXPECT_EQ(session.kind(), kind);
    EXPECT_TRUE(session.list("/").empty());
    const std::vector<uint8_t> bytes = {'o', 'k'};
    session.writeFile("/f", bytes);
    EXPECT_EQ(session.readFile("/f"), bytes);
    session.close();
    return {};
}

TEST(CreationOnMounts, TypeNamesOfRealVolumes) {
    EXPECT_EQ(typeNameOf("/dev/shm"), "tmpfs");
    if (std::string reason = ImageMount::skipReason(ImageMount::Kind::exfatFuse); !reason.empty())
        GTEST_SKIP() << reason;
    ImageMount exfat(ImageMount::Kind::exfatFuse, "16M");
    ASSERT_TRUE(exfat.ready());
    EXPECT_EQ(typeNameOf(exfat.mountPoint()), "exfat");
    if (ImageMount::skipReason(ImageMount::Kind::ntfsFuse).empty()) {
        // Another FUSE block file system keeps the mount table's type.
        ImageMount ntfs(ImageMount::Kind::ntfsFuse, "16M");
        ASSERT_TRUE(ntfs.ready());
        EXPECT_EQ(typeNameOf(ntfs.mountPoint()), "fuseblk");
    }
    ImageMount ext4(ImageMount::Kind::ext4, "16M");
    ASSERT_TRUE(ext4.ready());
    EXPECT_EQ(typeNameOf(ext4.mountPoint()), "ext4");
}

TEST(CreationOnMounts, Ext4ArchiveAndContainerReopen) {
    if (std::string reason = ImageMount::skipReason(ImageMount::Kind::ext4); !reason.empty()) GTEST_SKIP() << reason;
    ImageMount ext4(ImageMount::Kind::ext4, "100M");
    ASSERT_TRUE(ext4.ready());
    // Size 0 asks for an archive and any other size for a container. The container here is 64 <<
    // 20 = 67,108,864 bytes, which fits in the 100M image.
    for (uint64_t size : {uint64_t(0), uint64_t(64) << 20}) {
        const std::string path = ext4.file(size ? "new.tvc" : "new.tva");
        auto session = StorageSession::create(path, "pw", size, nullptr, false, nullptr);
        ASSERT_TRUE(session);
        session->close();
        // The creating session is gone before the path is opened again, so the checks below depend
        // on what reached the volume.
        session.reset();
        expectSessionWorks(path, size ? StorageSession::Kind::container : StorageSession::Kind::archive);
        // Shows that the file written by the previous, writable session is there for a new
        // read-only one.
        StorageSession readOnly(path, "pw", true);
        EXPECT_EQ(readOnly.readFile("/f"), (std::vector<uint8_t>{'o', 'k'})) << path;
    }
    // Must leave options.tvc in the folder, since the open below and the final list of names both
    // rely on it.
    checkOptionsCreation(ext4.mountPoint(), false);
    // Opens by descriptor refuse a file on a volume served from a disk image,
    // so the probe record of the options container is read on tmpfs only.
    int fd = ::open(ext4.file("options.tvc").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const uint8_t pw[] = {'s', 'e', 'c', 'r', 'e', 't'};
    TVMTVCDisk* disk = nullptr;
    TVMTVCProbeInfo info{};
    // The refusal must also leave the disk pointer null, so there is nothing to close here but the
    // descriptor.
    EXPECT_EQ(tvm_tvc_disk_open_key_files(fd, 1, pw, sizeof pw, nullptr, 0, nullptr, &disk, &info),
              (TVMTVCResult{1, ENOTSUP}));
    EXPECT_EQ(disk, nullptr);
    ::close(fd);
    // mkfs.ext4 makes lost+found itself. Comparing the full set also shows that no staging folder
    // remained.
    EXPECT_EQ(namesIn(ext4.mountPoint()), (std::set<std::string>{"lost+found", "new.tva", "new.tvc", "options.tvc"}));
}

TEST(CreationOnMounts, ExFATFuseCopyRouteWithRecordingOwner) {
    if (std::string reason = ImageMount::skipReason(ImageMount::Kind::exfatFuse); !reason.empty())
        GTEST_SKIP() << reason;
    ImageMount exfat(ImageMount::Kind::exfatFuse, "32M");
    ASSERT_TRUE(exfat.ready());
    {
        auto owner = std::make_shared<RecordingOwnership>();
        StorageCreationFile staging(exfat.file("copy.bin"), false, owner, std::nullopt, 0);
        ASSERT_TRUE(staging.usesExFATCopy());
        // 1,048,577 is 1 MiB plus one byte, which makes the copy reach its checkpoint twice: a
        // full first part and a short last one.
        std::vector<uint8_t> bytes(1'048'577);
        // The bytes run 5, 18, 31 and so on, modulo 256. Neighbours differ, so a copy shifted by a
        // few bytes would not compare equal.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 13 + 5);
        ASSERT_EQ(pwrite(staging.descriptor(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        int chunks = 0;
        staging.copyCheckpoint = [&](uint64_t, uint64_t, StorageCreationControl*) { ++chunks; };
        staging.publish(nullptr);
        EXPECT_EQ(chunks, 2);
        EXPECT_EQ(owner->calls, (std::vector<std::string>{"begin", "claim", "release"}));
        EXPECT_EQ(owner->claimedPath, exfat.file("copy.bin"));
        // Discarding after a successful publish reports no error and keeps the published file. It
        // does add a second release to the owner's calls.
        EXPECT_EQ(staging.discard(), nullptr);
        EXPECT_EQ(owner->calls, (std::vector<std::string>{"begin", "claim", "release", "release"}));
        EXPECT_EQ(creation_test::contentsOf(exfat.file("copy.bin")), bytes);
    }
    {
        auto owner = std::make_shared<RecordingOwnership>();
        StorageCreationFile staging(exfat.file("failed.bin"), false, owner, std::nullopt, 0);
        std::vector<uint8_t> bytes(1'048'577, 0x42);
        ASSERT_EQ(pwrite(staging.descriptor(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        // Throwing from the first checkpoint makes the copy fail after the destination has been
        // claimed.
        staging.copyCheckpoint = [](uint64_t, uint64_t, StorageCreationControl*) { throw PlatformError::posix(EIO); };
        EXPECT_THROW(staging.publish(nullptr), PlatformError);
        EXPECT_EQ(staging.discard(), nullptr);
        // The half copy is removed while the claim is still held, and release comes after that.
        EXPECT_EQ(owner->calls, (std::vector<std::string>{"begin", "claim", "removeCreated", "release"}));
    }
    {
        auto owner = std::make_shared<RecordingOwnership>();
        auto session = StorageSession::create(exfat.file("new.tvc"), "pw", 4 << 20, nullptr, false, owner);
        ASSERT_TRUE(session);
        // The whole session route gives the same calls as publish followed by discard above.
        EXPECT_EQ(owner->calls, (std::vector<std::string>{"begin", "claim", "release", "release"}));
        session->close();
        session.reset();
        expectSessionWorks(exfat.file("new.tvc"), StorageSession::Kind::container);
    }
    // Neither failed.bin nor any staging name is left after the three blocks.
    EXPECT_EQ(namesIn(exfat.mountPoint()), (std::set<std::string>{"copy.bin", "new.tvc"}));
}

// FUSE file systems without RENAME_NOREPLACE: the link fallback publishes on
// ntfs-3g (which keeps hard links), and fails without replacing on exfat-fuse
// (which has none). The ordinary route is forced through the type name.
TEST(CreationOnMounts, ExclusiveRenameFallsBackToALink) {
    for (ImageMount::Kind kind : {ImageMount::Kind::ntfsFuse, ImageMount::Kind::exfatFuse}) {
        if (std::string reason = ImageMount::skipReason(kind); !reason.empty()) GTEST_SKIP() << reason;
        ImageMount volume(kind, "16M");
        ASSERT_TRUE(volume.ready());
        // Declared before the staging file and destroyed after it, so construction, publication
        // and discard see the same type name. Without it the exFAT volume would take the copy
        // route, which needs an owner.
        ScopedFileSystemTypeName type([](int, std::string& name) {
            name = "fuseblk";
            return 0;
        });
        StorageCreationFile staging(volume.file("new.bin"), false, nullptr, std::nullopt, 0);
        ASSERT_EQ(pwrite(staging.descriptor(), "abc", 3, 0), 3);
        // Stays "published" unless publish throws, so one variable covers both volumes.
        std::string outcome = "published";
        try {
            staging.publish(nullptr);
        } catch (const PlatformError& error) {
            outcome = "posix " + std::to_string(error.errorCode());
        }
        EXPECT_EQ(staging.discard(), nullptr);
        if (kind == ImageMount::Kind::ntfsFuse) {
            EXPECT_EQ(outcome, "published");
            EXPECT_EQ(creation_test::contentsOf(volume.file("new.bin")), (std::vector<uint8_t>{'a', 'b', 'c'}));
        } else {
            // The exact error number is left open for exFAT. What counts is that publishing failed
            // and no destination name appeared.
            EXPECT_NE(outcome, "published");
            EXPECT_EQ(access(volume.file("new.bin").c_str(), F_OK), -1);
        }
        std::set<std::string> names = namesIn(volume.mountPoint());
        // Counts by prefix instead of comparing the full set, so other entries on the volume do
        // not matter.
        EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                [](const std::string& n) { return n.rfind(".tessarine-create-", 0) == 0; }),
                  0);
    }
}

}  // namespace
}  // namespace tessarine
