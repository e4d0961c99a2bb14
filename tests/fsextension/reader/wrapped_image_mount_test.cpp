/*
 * Mounts storages holding FAT16, FAT32, exFAT and NTFS images and an archive, and compares what
 * the mount serves with the folder each was filled from. The file system runs with a fake registry
 * that the test keeps a pointer to, so the test can see whether the one-time token was spent. The
 * parameterised test goes from building the storage through mounting, sequential and parallel
 * comparison and size checks to the unmount; a second test covers a token that does not exist.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "engine/container/api/storage_api.h"
#include "platform/keychain/hand_over_keychain_items.h"
#include "registry/hand_over_services.h"
#include "sector/tvc_key_file_capability.h"
#include "tests/engine/session/session_fixture.h"
#include "tests/fsextension/extension_access.h"
#include "tests/fsextension/module_rig.h"
#include "tests/fsextension/mounted_storage.h"
#include "tests/fsextension/reader/wrapped_images.h"
#include "tests/support/loop_mount.h"
#include "tests/support/plaintext_container.h"

extern char** environ;

namespace fsextension_test {
namespace {

namespace fs = std::filesystem;
using tessarine::testing::runProgram;
using Type = tessarine::StorageSession::FileSystemType;

// Records for a mount by one-time token: the token and the capability of
// the storage file, no registration.
std::shared_ptr<FakeRegistryPort> tokenRecords(const std::string& storage, const std::string& password) {
    // The registry is shared with the mount, so a token taken during mounting is missing from the
    // map the test holds. The capability is filed under the identifier of the storage file, which
    // therefore has to exist before this is called.
    auto registry = std::make_shared<FakeRegistryPort>();
    registry->mountTokens["tok"] = password;
    registry->readerFileSources[identifierOfFile(storage).text()] =
        tessarine::TVCKeyFileCapability::fromSelectedPath(storage).transferData();
    return registry;
}

// One storage to build and the type its session must report. An absent image selects the archive
// branch and also leaves out the size checks, which apply to images.
struct WrappedCase {
    const char* label;
    std::optional<Image> image;  // none: an archive
    std::optional<Type> type;
};

class WrappedImageMount : public ::testing::TestWithParam<WrappedCase> {};

TEST_P(WrappedImageMount, ServesTheTreeItWasFilledWith) {
    if (auto reason = mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    // The whole list is required for every parameter, so a missing mkntfs skips the FAT cases as
    // well.
    for (const char* tool : {"mkfs.fat", "mcopy", "mkfs.exfat", "mount.exfat-fuse", "mkntfs", "ntfs-3g", "losetup"})
        if (!tessarine::testing::programExists(tool)) GTEST_SKIP() << "needs " << tool;
    const WrappedCase& c = GetParam();
    WorkFolder work;
    const std::string storage = work.path + (c.image ? "/wrapped.tvc" : "/archive.tva");
    // Declared ahead of the mount so that it is destroyed after it and outlives the serving of the
    // storage.
    std::unique_ptr<tessarine::testing::PlaintextContainer> wrapped;
    if (c.image) {
        wrapped = makeWrappedImage(*c.image, work.path, work.tree, storage);
        ASSERT_TRUE(wrapped);
    } else
        makeArchive(work.tree, storage);

    auto registry = tokenRecords(storage, "pw");
    MountedStorage mount(storage, true, registry, {"-o", "token=tok"});
    ASSERT_TRUE(mount.mounted()) << mount.readyLine();
    // A successful mount must have used up the token.
    EXPECT_TRUE(registry->mountTokens.empty());
    std::string differences;
    // diff exits with 0 only when both trees match; otherwise its output becomes the failure
    // message.
    EXPECT_EQ(runProgram({"diff", "-r", work.tree, mount.mountPoint()}, &differences), 0) << differences;
    // Eight readers at once, each through the whole tree, its pages out of
    // the kernel's cache first so that their reads reach the volume.
    for (const auto& entry : fs::recursive_directory_iterator(mount.mountPoint())) {
        if (!entry.is_regular_file()) continue;
        const int fd = open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << entry.path();
        // Offset 0 with length 0 covers the file up to its end. Without this the readers could be
        // answered from pages cached by the first diff.
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
    // The threads only count failed comparisons; the expectation is checked on the main thread
    // after all of them have been joined.
    std::atomic<int> differed{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i)
        readers.emplace_back([&] {
            if (runProgram({"diff", "-r", work.tree, mount.mountPoint()}) != 0) ++differed;
        });
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(differed, 0);

    // The session is taken from the live file system, so this has to happen before the unmount.
    auto session = TessarineFileSystemAccess::storageVolume(mount.fileSystem())->currentSession();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->fileSystemType(), c.type);
    struct statvfs st {};
    ASSERT_EQ(statvfs(mount.mountPoint().c_str(), &st), 0);
    if (c.image) {
        const uint64_t usable = session->usableSpace(), used = session->usedSpace();
        // The total is rounded down to whole 4096-byte units after adding, not part by part:
        // usable 5000 and used 4000 give 9000 and so 8192, whereas rounding each first would give
        // 4096. The cast keeps the product in 64 bits.
        EXPECT_EQ(uint64_t(st.f_blocks) * st.f_frsize, (usable + used) / 4096 * 4096);
        EXPECT_EQ(uint64_t(st.f_bavail) * st.f_frsize, usable / 4096 * 4096);
        // Free and available blocks must both equal the usable space, so no share is reported as
        // reserved.
        EXPECT_EQ(uint64_t(st.f_bfree) * st.f_frsize, usable / 4096 * 4096);
        // Used space also covers partly filled clusters and the file system's own structures, so
        // the file bytes are a lower bound. The size of the storage file bounds the sum from
        // above.
        EXPECT_GE(used, treeFileBytes(work.tree));
        EXPECT_LE(usable + used, fs::file_size(storage));
    }
    EXPECT_EQ(mount.unmount(), 0);
}

// The label becomes the last part of the test name, as in
// Storages/WrappedImageMount.ServesTheTreeItWasFilledWith/FAT16, so labels must be unique and free
// of punctuation.
INSTANTIATE_TEST_SUITE_P(Storages, WrappedImageMount,
                         ::testing::Values(WrappedCase{"FAT16", Image::fat16, Type::fat16},
                                           WrappedCase{"FAT32", Image::fat32, Type::fat32},
                                           WrappedCase{"exFAT", Image::exfat, Type::exFAT},
                                           WrappedCase{"NTFS", Image::ntfs, Type::ntfs},
                                           WrappedCase{"TVA", std::nullopt, Type::tvArchive}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(WrappedImageMount, WrongTokenGivesAnErrorLineAndNoMount) {
    if (auto reason = mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    session_test::FilledStorage storage(session_test::Kind::exfat);
    auto registry = tokenRecords(storage.path(), "pw");
    // The registry knows just "tok", so this lookup has to fail although the capability for the
    // file is present.
    MountedStorage mount(storage.path(), true, registry, {"-o", "token=not-the-token"});
    EXPECT_FALSE(mount.mounted());
    // The ready line must carry the error as a POSIX code together with its domain; on Linux
    // EACCES is 13, so the text looked for is "code":13.
    EXPECT_NE(mount.readyLine().find("\"code\":" + std::to_string(EACCES)), std::string::npos) << mount.readyLine();
    EXPECT_NE(mount.readyLine().find("NSPOSIXErrorDomain"), std::string::npos) << mount.readyLine();
    EXPECT_FALSE(storageMountAt(mount.mountPoint()));
    // The right token is still there for a later attempt.
    EXPECT_EQ(registry->mountTokens.count("tok"), 1u);
}

}  // namespace
}  // namespace fsextension_test
