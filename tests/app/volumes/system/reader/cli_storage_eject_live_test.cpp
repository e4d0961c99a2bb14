/*
 * Mounts a real container through FSClient and the tessarinefs host, then checks two things: an
 * eject leaves no mount, no host lock and no open descriptor behind, and a file that a live mount
 * serves is reported as busy. A FAT image is wrapped into a container with the password "pw", the
 * credentials and file source are registered under the identifier read from its head, and then the
 * client mounts it. The registration has to come before the mount. A guard object in each test
 * detaches the mount if an assertion ends the test early.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "app/records/hand_over_writers.h"
#include "app/runtime/blocking_work.h"
#include "app/volumes/system/busy_mark_operations.h"
#include "app/volumes/system/cli_storage_eject.h"
#include "app/volumes/system/fs_client.h"
#include "app/volumes/system/live_adapters.h"
#include "app/volumes/system/system_adapters.h"
#include "platform/fskit/host.h"
#include "registry/credential_envelope.h"
#include "registry/storage_identity.h"
#include "sector/tvc_key_file_capability.h"
#include "tests/app/volumes/system/mount_test_support.h"
#include "tests/app/volumes/system/system_test_support.h"
#include "tests/support/host_runtime.h"
#include "tests/support/loop_mount.h"
#include "tests/support/plaintext_container.h"

namespace tessarine {
namespace {

using testing::HostRuntime;

// Makes the container twice. The first, full of zeros, just tells how large the data area is,
// because the image needs that exact size before mkfs.fat lays out the file system. Returns null
// when a step fails.
std::unique_ptr<testing::PlaintextContainer> makeFatContainer(const std::string& work, const std::string& container) {
    constexpr uint64_t kBytes = 24ull << 20;
    uint64_t dataSize = 0;
    {
        testing::PlaintextContainer sizing(container, kBytes, "pw",
                                           [](uint64_t, uint8_t* p, uint64_t n) { memset(p, 0, n * 512); });
        dataSize = sizing.dataSize();
    }
    const std::string image = work + "/plain.img";
    std::ofstream(image).close();
    if (::truncate(image.c_str(), off_t(dataSize)) != 0) return nullptr;
    if (testing::runProgram({"mkfs.fat", "-F", "16", image}) != 0) return nullptr;
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // The callback is asked for sectors of 512 bytes: first 8 with n 2 reads 1024 bytes from
    // offset 4096 of the image.
    auto made = std::make_unique<testing::PlaintextContainer>(
        container, kBytes, "pw",
        [fd](uint64_t first, uint8_t* p, uint64_t n) { ::pread(fd, p, n * 512, off_t(first * 512)); });
    ::close(fd);
    ::unlink(image.c_str());
    return made;
}

void registerStorageForMount(const std::string& storage) {
    // get() waits for the worker, so the records are in place on return, the reference capture
    // stays valid and an exception reaches the caller.
    std::async(std::launch::async, [&] {
        std::vector<uint8_t> head(kStorageHeadBytes);
        const int fd = ::open(storage.c_str(), O_RDONLY | O_CLOEXEC);
        ::pread(fd, head.data(), head.size(), 0);
        ::close(fd);
        // Derived from the first kStorageHeadBytes of the file, so the container must be finished
        // before it is registered. Both records below go under this identifier.
        const Uuid identifier = storageIdentifier(head);
        const std::vector<uint8_t> password{'p', 'w'};
        const std::vector<std::vector<uint8_t>> noKeyFiles;
        registerLocalMountCredentials(
            identifier, "Vault", SectorProbeCredentialEnvelope::encodeCredentials(password, noKeyFiles, std::nullopt));
        storeReaderFileSource(identifier, TVCKeyFileCapability::fromSelectedPath(storage).transferData());
    }).get();
}

// Looks at this process's descriptors and not the host's. The links in /proc hold resolved paths,
// so `path` must be canonical or nothing will match. A link that cannot be read gives an empty
// path and adds 0.
size_t descriptorsOnFile(const std::string& path) {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        count += std::filesystem::read_symlink(entry.path(), ignored) == path;
    }
    return count;
}

TEST(CLIStorageEjectOnARealMount, UnmountsWaitsForTheHostAndClosesTheFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount FUSE volumes";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
    if (!testing::programExists("mkfs.fat")) GTEST_SKIP() << "needs mkfs.fat";
    HostRuntime runtime("/dev/shm/tessarine-eject-XXXXXX");
    ASSERT_TRUE(runtime.ready());
    system_test::Folder work;
    auto container = makeFatContainer(work.path(), work.path() + "/Vault.tvc");
    ASSERT_TRUE(container);
    FSClient client({TESSARINEFS_PATH, work.path() + "/root", std::chrono::seconds(60)});
    registerStorageForMount(container->path());
    const std::string point = client.mount(container->path(), true, {});
    // Declared after the work folder and the container, so it runs before they go. After a
    // successful eject it finds no mount point and does nothing.
    struct Unmounted {
        std::string point;
        ~Unmounted() {
            if (!isMountPoint(point)) return;
            ::umount2(point.c_str(), MNT_DETACH);
            fskit::waitForHostExit(point, std::chrono::seconds(60));
        }
    } unmounted{point};
    ASSERT_TRUE(isMountPoint(point));

    CLIStorageEject::Unmount unmount = [](StorageURL mountPoint) -> QCoro::Task<void> {
        // The closure owns a copy of the path, so the blocking unmount can run on a worker thread
        // without touching the coroutine's parameter.
        auto work = [path = mountPoint.path()] { unmountAndEject(path); };
        co_await runBlockingWork(WorkPriority::userInitiated, std::move(work));
    };
    testing::Outcome<void> ejected = testing::await(CLIStorageEject::run(
        point, {}, [](std::string_view) { return true; }, unmount));
    EXPECT_TRUE(ejected.done) << testing::describeError(ejected.error);
    EXPECT_FALSE(isMountPoint(point));
    // The host is gone: its lock is free.
    const int lock = ::open(fskit::hostLockPath(point).c_str(), O_RDONLY | O_CLOEXEC);
    // A lock file that cannot be opened passes as well. If it is there, an exclusive lock that
    // does not wait succeeds only when nobody else holds one.
    if (lock >= 0) {
        EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        ::close(lock);
    }
    EXPECT_EQ(descriptorsOnFile(std::filesystem::canonical(container->path())), 0u);
}

TEST(CLIStorageEjectOnARealMount, TheSourceOfALiveMountIsOpenReadOnlyElsewhere) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount FUSE volumes";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
    if (!testing::programExists("mkfs.fat")) GTEST_SKIP() << "needs mkfs.fat";
    HostRuntime runtime("/dev/shm/tessarine-eject-XXXXXX");
    ASSERT_TRUE(runtime.ready());
    system_test::Folder work;
    auto container = makeFatContainer(work.path(), work.path() + "/Vault.tvc");
    ASSERT_TRUE(container);
    // The same file under a second name: the check goes by the file, not the name.
    const std::string otherName = work.path() + "/Linked.tvc";
    std::filesystem::create_hard_link(container->path(), otherName);
    // The descriptor is closed before the source is returned, so the helper's own read-only open
    // is not there when the check runs.
    auto sourceOf = [](const std::string& path) {
        StorageSourceAccess source;
        source.path = path;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        source.identity = descriptorIdentity(fd);
        ::close(fd);
        return source;
    };
    const StorageSourceAccess source = sourceOf(otherName);
    // The baseline: the same source gives no error before the mount, so the EBUSY below comes from
    // the mount.
    EXPECT_EQ(testing::posixCodeOf(testing::await(ensureSourceNotOpenReadOnly(source)).error), 0);

    FSClient client({TESSARINEFS_PATH, work.path() + "/root", std::chrono::seconds(60)});
    registerStorageForMount(container->path());
    const std::string point = client.mount(container->path(), true, {});
    struct Unmounted {
        std::string point;
        ~Unmounted() {
            if (!isMountPoint(point)) return;
            ::umount2(point.c_str(), MNT_DETACH);
            fskit::waitForHostExit(point, std::chrono::seconds(60));
        }
    } unmounted{point};
    ASSERT_TRUE(isMountPoint(point));
    EXPECT_EQ(testing::posixCodeOf(testing::await(ensureSourceNotOpenReadOnly(source)).error), EBUSY);
    // Another file stays free.
    const std::string unrelated = work.path() + "/Other.tvc";
    std::ofstream(unrelated) << "x";
    EXPECT_EQ(testing::posixCodeOf(testing::await(ensureSourceNotOpenReadOnly(sourceOf(unrelated))).error), 0);
}

}  // namespace
}  // namespace tessarine
