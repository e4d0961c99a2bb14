/*
 * Drives the mount command line through whole mounts and ejects and checks what each attempt
 * leaves in the mount table, the process list, the hand-over store and the storage's file flags.
 * Mounted trees are compared with the source tree; refused commands must exit with status 1 and
 * print their reason. One test runs the volume manager inside the test process instead, so that
 * its own records can be read after a failure. Service, store and work folder come from the
 * fixture, and a storage has to exist before its mount is asked for.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>
#include <QCoreApplication>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/volumes/system/live_mount_host.h"
#include "app/volumes/system/live_volume_manager_system.h"
#include "app/volumes/volume_manager.h"
#include "platform/keychain/live_keychain_items.h"
#include "platform/random/random_uuid.h"
#include "tests/app/shell/end_to_end/mount_end_to_end_fixture.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scoped_keychain_value.h"
#include "tests/support/scripted_guard_operations.h"

// tessarine-mount --mount as a user runs it: a real protection service on a
// private socket, the real tessarinefs, storages made here.

namespace tessarine {
namespace {

using guard_testing::flaggedImmutable;

// Follows the quoted storage name in the error line, so the expected text is built by putting the
// name and a space in front.
constexpr const char* kCannotVerify =
    "cannot be opened: Storage protection could not verify this mount. Check Storage File Protection with "
    "“tessarine-mount --storage-guard-status”; “tessarine-mount --set-storage-file-protection on|off” changes it.";

TEST_F(MountEndToEnd, MountsProtectedAndEjectsUnprotected) {
    using fsextension_test::Image;
    // A kind without an image stands for the archive, which is made straight from the tree and
    // leaves no container object to hold.
    const std::vector<std::pair<std::string, std::optional<Image>>> kinds = {{"FAT16 container", Image::fat16},
                                                                             {"FAT32 container", Image::fat32},
                                                                             {"exFAT container", Image::exfat},
                                                                             {"NTFS container", Image::ntfs},
                                                                             {"archive", std::nullopt}};
    for (const auto& [kind, image] : kinds) {
        SCOPED_TRACE(kind);
        // The first word of the kind names the container: "FAT16 container" becomes FAT16.tvc,
        // while the archive is X.tva. The names differ because all rounds share one storages
        // folder.
        const std::string path = storage(image ? kind.substr(0, kind.find(' ')) + ".tvc" : "X.tva");
        // Declared outside the branch so that the container object lives through the mount and the
        // eject of its round.
        std::unique_ptr<testing::PlaintextContainer> container;
        if (!image) {
            fsextension_test::makeArchive(work.tree, path);
        } else {
            container = fsextension_test::makeWrappedImage(*image, work.path, work.tree, path);
            ASSERT_TRUE(container);
        }
        const auto point = mount(path);
        ASSERT_FALSE(point.empty());
        // diff exits with 0 only if both trees hold the same names and contents, so the files are
        // really read through the mount.
        EXPECT_EQ(testing::runProgram({"diff", "-r", point, work.tree}), 0);
        EXPECT_TRUE(flaggedImmutable(path, false));
        // The host has spent the reader's file record and the registration
        // it mounted from: nothing of the storage waits in the store.
        EXPECT_TRUE(store.items().empty()) << joined(store.items());
        EXPECT_EQ(hostsOf(path).size(), 1u);
        // Root may normally delete any file, but unlink on an immutable one fails with EPERM even
        // for root. errno is cleared first so that an older value cannot pass for this result.
        errno = 0;
        EXPECT_EQ(::unlink(path.c_str()), -1);
        EXPECT_EQ(errno, EPERM);

        // The service and its log run through all five rounds. The size before the eject marks
        // where the search for "leases=0" starts; without it, the line of an earlier round could
        // satisfy the check.
        const size_t logged = guard->log().size();
        const ChildRun eject = command({"--eject", path});
        EXPECT_EQ(eject.status, 0) << eject.standardOutput << eject.standardError;
        EXPECT_FALSE(mounted(point));
        expectNothingLeftOf(path);
        EXPECT_TRUE(store.items().empty()) << joined(store.items());
        EXPECT_TRUE(guard->logs("leases=0", logged)) << guard->log();
        // Polled, because the flag may go a moment after the eject command has returned.
        EXPECT_TRUE(eventually([&] { return !flaggedImmutable(path, false); }));
    }
}

TEST_F(MountEndToEnd, AWrongPasswordMountsNothingAndLeavesNoFlagOrHost) {
    const std::string path = storage("Vault.tvc");
    auto container = fsextension_test::makeWrappedImage(fsextension_test::Image::fat32, work.path, work.tree, path);
    ASSERT_TRUE(container);
    const ChildRun run = command({"--mount", path}, "not the password");
    EXPECT_EQ(run.status, 1);
    // The message names the storage without its extension: Vault.tvc is reported as Vault.
    EXPECT_NE(run.standardOutput.find("error: The password for \u201cVault\u201d is incorrect."), std::string::npos)
        << run.standardOutput << run.standardError;
    expectNothingLeftOf(path);
    EXPECT_FALSE(flaggedImmutable(path, false));
    // pgrep exits with 0 when something matches, so a nonzero status is wanted. The pattern is
    // anchored to the host's path at the start of the command line, so other processes that merely
    // mention the storage do not count.
    EXPECT_NE(testing::runProgram({"pgrep", "-f", std::string("^") + TESSARINEFS_PATH + " mount .*" + path}), 0)
        << "a host of the failed attempt is still running";
    // No registration, credential or reader record of the attempt is left.
    EXPECT_TRUE(store.items().empty()) << joined(store.items());
}

// The same wrong password through mountLocalStorage in this process, over
// the live record and the real tessarinefs with protection doubles: the
// attempt gives back its reservation, claim, operation count and lease.
TEST_F(MountEndToEnd, AWrongPasswordGivesBackWhatTheAttemptHeld) {
    const std::string path = storage("Vault.tvc");
    auto container = fsextension_test::makeWrappedImage(fsextension_test::Image::fat32, work.path, work.tree, path);
    ASSERT_TRUE(container);
    // The live code runs in this process, so the variables that childOptions gives to a child are
    // set here, before the live objects are built.
    testing::ScopedEnvironment variables;
    variables.set("XDG_RUNTIME_DIR", store.runtime().c_str());
    variables.set("TESSARINE_KEYCHAIN_DIR", nullptr);
    variables.set("TESSARINE_FS_EXE", TESSARINEFS_PATH);
    variables.set("TESSARINE_MOUNT_ROOT", guard->file("mnt").c_str());
    ScopedKeychainValue keychain(std::make_shared<LiveKeychainItems>());

    // Declared before the options and the manager, because the release callback keeps a reference
    // to it and must not outlive it.
    std::vector<StorageGuardMountLease> released;
    LiveSystemOptions options;
    // The recent list and both defaults files, this one and the manager's below, lie in the work
    // folder, apart from the settings of the user running the test.
    options.recentContainersFile = work.path + "/recent.json";
    options.defaults.emplace(std::filesystem::path(work.path + "/defaults.json"));
    bindLiveMounts(options);
    // Fresh random ids make this lease recognisable when it comes back through release.
    StorageGuardMountLease lease;
    lease.instance = randomUuid();
    lease.lease = randomUuid();
    lease.readerProtected = true;
    auto operations = std::make_shared<tessarine::testing::ScriptedGuardOperations>();
    options.guard = operations;
    // Reserving hands out the lease above, activating does nothing and releasing only records its
    // argument, so the list shows exactly what the manager gave back.
    operations->reserve = [lease](std::string) -> QCoro::Task<std::optional<StorageGuardMountLease>> {
        co_return lease;
    };
    operations->activate = [](StorageGuardMountLease, std::string) -> QCoro::Task<void> { co_return; };
    operations->release = [&released](StorageGuardMountLease given) -> QCoro::Task<void> {
        released.push_back(given);
        co_return;
    };
    VolumeManager::Environment environment;
    environment.defaults.emplace(std::filesystem::path(work.path + "/manager-defaults.json"));
    VolumeManager manager(
        makeLiveVolumeManagerSystem(std::move(options)), [](const ImportantNotificationEvent&) {},
        std::move(environment));

    LocalMountRequest request;
    request.url = StorageURL::fileURL(path);
    request.path = path;
    request.password = "not the password";
    request.readOnly = true;
    request.reveal = false;
    // The count is shared by the whole process, so it is compared with its value before the
    // attempt and not with zero.
    const int64_t countBefore = StorageOperationScope::activeStorageOperations;
    std::optional<MountError> failure;
    bool done = false;
    // The coroutine reads its captures through the closure: it must outlive the task.
    auto body = [&]() -> QCoro::Task<> {
        // No exception leaves the coroutine, and done is set on each path, so the wait below ends
        // even on an unexpected one. Only a MountError fills failure; after anything else, or
        // after a mount that succeeds, the assertion on failure stops the test.
        try {
            co_await manager.mountLocalStorage(std::move(request));
        } catch (const MountError& error) {
            failure.emplace(error);
        } catch (...) {
        }
        done = true;
    };
    // The task starts running at this call and is kept in a variable until the attempt has
    // finished.
    auto attempt = body();
    // The coroutine is resumed from this thread's event loop, so each poll has to turn the loop,
    // for at most 20 ms. A plain wait would block it and done would stay false.
    ASSERT_TRUE(eventually([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done;
    }));
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, MountError::invalidPassword("Vault"));
    EXPECT_TRUE(manager.mounting().empty());
    EXPECT_TRUE(manager.localSourceClaims().empty());
    EXPECT_TRUE(manager.volumes().empty());
    EXPECT_TRUE(manager.storageGuardLeases().empty());
    EXPECT_EQ(StorageOperationScope::activeStorageOperations, countBefore);
    // Exactly one release of the reserved lease: a missing one, a second one or one with other ids
    // makes the lists differ.
    EXPECT_EQ(released, std::vector<StorageGuardMountLease>{lease});
    expectNothingLeftOf(path);
    EXPECT_TRUE(store.items().empty()) << joined(store.items());
}

TEST_F(MountEndToEnd, WithoutTheServiceNothingIsMountedOrProtected) {
    const std::string path = storage("X.tvc");
    auto container = fsextension_test::makeWrappedImage(fsextension_test::Image::fat32, work.path, work.tree, path);
    ASSERT_TRUE(container);
    // Stopped only now, so the command still gets the socket's path but finds no service behind
    // it.
    guard->stop();
    const ChildRun run = command({"--mount", path});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.standardOutput.find("error: \u201cX\u201d " + std::string(kCannotVerify)), std::string::npos)
        << run.standardOutput << run.standardError;
    EXPECT_TRUE(fuseMountsBelow(guard->file("mnt")).empty());
    EXPECT_FALSE(flaggedImmutable(path, false));
    EXPECT_TRUE(store.items().empty()) << joined(store.items());
}

TEST_F(MountEndToEnd, AMountedStorageOutlivesAKilledServiceAndAnotherMounts) {
    const std::string first = storage("X.tvc"), second = storage("Y.tvc");
    auto x = fsextension_test::makeWrappedImage(fsextension_test::Image::fat32, work.path, work.tree, first);
    auto y = fsextension_test::makeWrappedImage(fsextension_test::Image::fat32, work.path, work.tree, second);
    ASSERT_TRUE(x && y);
    const auto point = mount(first);
    ASSERT_FALSE(point.empty());
    // SIGKILL cannot be caught, so the service ends without a chance to release the first mount.
    // The flag is checked once the new service is ready, which covers its start as well as the
    // kill.
    guard->stop(SIGKILL);
    guard->launch();
    ASSERT_TRUE(guard->ready());
    EXPECT_TRUE(flaggedImmutable(first, false)) << "still mounted: the flag stays";
    // Mounted while the first storage still is, to show that the relaunched service takes new
    // requests beside the old mount.
    const auto other = mount(second);
    ASSERT_FALSE(other.empty());
    EXPECT_TRUE(flaggedImmutable(second, false));
    // Flag and host are awaited per storage here, since expectNothingLeftOf wants the whole mount
    // root empty: inside the loop it would fail in the first round, with the second storage still
    // mounted.
    for (const auto& path : {first, second}) {
        const ChildRun eject = command({"--eject", path});
        EXPECT_EQ(eject.status, 0) << eject.standardOutput << eject.standardError;
        EXPECT_TRUE(eventually([&] { return !flaggedImmutable(path, false); })) << path;
        EXPECT_TRUE(eventually([&] { return hostsOf(path).empty(); })) << path;
    }
    expectNothingLeftOf(first);
}

// ramfs keeps no file flags: the storage is bound read-only onto itself while
// it is mounted, and is free again after the eject.
TEST_F(MountEndToEnd, AStorageOnRamfsIsMountedUnderAReadOnlyBindOfItself) {
    // Declared first, so that it outlives the container whose storage lies on it.
    guard_testing::ScopedRamfs ramfs(guard->file("ram"));
    ASSERT_TRUE(ramfs.mounted);
    const std::string path = guard->file("ram/X.tvc");
    auto container = fsextension_test::makeWrappedImage(fsextension_test::Image::fat32, work.path, work.tree, path);
    ASSERT_TRUE(container);
    const auto point = mount(path);
    ASSERT_FALSE(point.empty()) << guard->log();
    EXPECT_EQ(testing::runProgram({"diff", "-r", point, work.tree}), 0);
    // The errors differ from those of a flagged file. Bound onto itself, the storage is a mount
    // point, which unlink refuses with EBUSY, and opening it for writing fails with EROFS because
    // the bind is read-only.
    errno = 0;
    EXPECT_EQ(::unlink(path.c_str()), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_LT(::open(path.c_str(), O_WRONLY | O_CLOEXEC), 0);
    EXPECT_EQ(errno, EROFS);
    const ChildRun eject = command({"--eject", path});
    EXPECT_EQ(eject.status, 0) << eject.standardOutput << eject.standardError;
    expectNothingLeftOf(path);
    // The unlink is the check itself: it succeeds only once the bind is gone, and it is repeated
    // because that may follow the eject.
    EXPECT_TRUE(eventually([&] { return ::unlink(path.c_str()) == 0; })) << guard->log();
}

// A volume served from a loop device is a disk image, whose storages the
// engine does not open: the user is told so.
TEST_F(MountEndToEnd, AStorageInsideADiskImageIsRefusedSayingSo) {
    if (const std::string reason = testing::LoopMount::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    testing::LoopMount image;
    ASSERT_TRUE(image.ready());
    // Refused before anything of it is read.
    const std::string path = image.mountPoint() + "/X.tvc";
    // Plain text and no real storage, so a command that judged the content first would give
    // another reason than the loop device.
    std::ofstream(path) << "storage";
    const ChildRun run = command({"--mount", path});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.standardOutput.find("error: The storage lies on a volume served from a disk image (a loop "
                                      "device), and storages inside disk images are not opened."),
              std::string::npos)
        << run.standardOutput << run.standardError;
    EXPECT_TRUE(fuseMountsBelow(guard->file("mnt")).empty());
}

TEST_F(MountEndToEnd, AStorageOnAnOverlayIsRefusedWithItsFileSystemNamed) {
    guard_testing::ScopedOverlay overlay(guard->file("layers"));
    ASSERT_TRUE(overlay.mounted());
    const std::string path = overlay.file("X.tvc");
    // A proper container, made on the overlay itself, so that the file system is the only thing
    // left to refuse.
    auto container = fsextension_test::makeWrappedImage(fsextension_test::Image::fat32, work.path, work.tree, path);
    ASSERT_TRUE(container);
    const ChildRun run = command({"--mount", path});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.standardOutput.find("error: \u201cX\u201d cannot be opened: The storage lies on a file system "
                                      "(overlay) whose files storage protection cannot keep unchanged"),
              std::string::npos)
        << run.standardOutput << run.standardError;
    EXPECT_TRUE(fuseMountsBelow(guard->file("mnt")).empty());
    // The service's own log has to name the overlay too, which shows that the request reached the
    // service and was not turned away by the command alone.
    EXPECT_TRUE(guard->logs("this file system (overlay)")) << guard->log();
}

}  // namespace
}  // namespace tessarine
