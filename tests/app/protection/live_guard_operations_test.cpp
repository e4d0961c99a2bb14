/*
 * Runs reserve, activate and release against a real protection service and checks the result on
 * disk through the immutable flag. The operations reach the service through a socket transport,
 * and awaitEnding turns each asynchronous answer into a value the test can inspect. A storage is
 * reserved first, then mounted, then activated with its mount point, and unmounted before its
 * release. The tests need root, and those that mount also need /dev/fuse; otherwise they skip.
 * Static assertions at the end tie the return types to the volume manager's port.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <type_traits>

#include "app/protection/socket_guard_mount_transport.h"
#include "app/protection/storage_guard_mount_preparation.h"
#include "app/protection/transport_guard_volume_operations.h"
#include "app/runtime/clock.h"
#include "app/volumes/protection_port.h"
#include "platform/log/unified_log.h"
#include "tests/app/protection/scripted_status_server.h"
#include "tests/guard/control/running_guard.h"
#include "tests/support/unified_log_capture.h"

namespace tessarine {
namespace {

using namespace protection_testing;
using guard_testing::FakeStorageMount;
using guard_testing::flaggedImmutable;
using guard_testing::RunningGuard;

bool flagBecomes(const std::string& path, bool wanted) {
    // Polls up to 500 times, 20 ms apart, so about ten seconds at most, and looks once more after
    // the last wait. Clearing a flag is awaited this way because it need not be finished when the
    // release is answered.
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (flaggedImmutable(path, false) == wanted) return true;
        ::usleep(20'000);
    }
    return flaggedImmutable(path, false) == wanted;
}

// The three operations against a real protection service in real time: the
// service waits for its first index, then reserves, activates and releases.
TEST(LiveGuardOperations, ReserveActivateAndReleaseAgainstTheService) {
    if (::geteuid() != 0) GTEST_SKIP() << "the protection service runs as root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    RunningGuard guard;
    ASSERT_TRUE(guard.ready());
    TransportGuardVolumeOperations operations(
        std::make_shared<SocketGuardMountTransport>(guard.endpoint(), std::make_shared<LiveClock>()),
        /*readOnlySource=*/true);

    // A reservation whose mount fails is handed back.
    const std::string abandoned = guard.file("abandoned.tvc");
    // The temporary stream closes at the end of the statement, so the content is written before
    // the reservation and no writer is left open when the file becomes immutable.
    std::ofstream(abandoned) << "storage";
    const auto first = awaitEnding(operations.guardReserve(abandoned));
    // There are two layers to check: whether the operation ended with a value, and whether that
    // value holds a lease. The message tells a failure apart from an ending without a lease.
    ASSERT_TRUE(first.value && *first.value) << (first.failure ? caseName(*first.failure) : "no lease");
    EXPECT_EQ(first.value->value().readerProtected, true);
    EXPECT_TRUE(flaggedImmutable(abandoned, false)) << "a reserved storage is protected";
    EXPECT_TRUE(awaitEnding(operations.guardRelease(**first.value)).succeeded);
    EXPECT_TRUE(flagBecomes(abandoned, false));

    // A mounted one is activated with its mount point; once it is unmounted
    // its release is accepted and the flag is gone.
    const std::string storage = guard.file("x.tvc");
    const std::string point = guard.file("mnt/vol");
    std::ofstream(storage) << "storage";
    const auto second = awaitEnding(operations.guardReserve(storage));
    ASSERT_TRUE(second.value && *second.value);
    // Copied out because the same lease is used twice, for the activation and later for the
    // release.
    const StorageGuardMountLease lease = **second.value;
    // The mount has to stand before guardActivate is called, since the activation names its mount
    // point.
    FakeStorageMount mount(storage, point);
    ASSERT_TRUE(mount.mounted());
    EXPECT_TRUE(awaitEnding(operations.guardActivate(lease, point)).succeeded);
    EXPECT_TRUE(flaggedImmutable(storage, false));
    mount.unmount();
    EXPECT_TRUE(awaitEnding(operations.guardRelease(lease)).succeeded);
    EXPECT_TRUE(flagBecomes(storage, false));

    // A stopped service refuses the mount and protects nothing.
    guard.stop();
    // Capturing starts after the stop, so the one message expected below belongs to the refused
    // reservation and not to the earlier steps.
    UnifiedLogCapture log;
    const std::string later = guard.file("later.tvc");
    std::ofstream(later) << "storage";
    const auto refused = awaitEnding(operations.guardReserve(later));
    EXPECT_EQ(refused.failure, StorageGuardClientFailure::unavailable);
    EXPECT_FALSE(flaggedImmutable(later, false));
    EXPECT_EQ(log.messages(kGuardMountPreparationCategory),
              std::vector<std::string>{"Mount reservation failed; reason=unavailable"});
}

TEST(LiveGuardOperations, AStorageTheServiceCannotProtectIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "the protection service runs as root";
    RunningGuard guard;
    ASSERT_TRUE(guard.ready());
    // Declared after the guard and therefore destroyed before it; its layers lie under a path the
    // guard provides.
    guard_testing::ScopedOverlay overlay(guard.file("layers"));
    ASSERT_TRUE(overlay.mounted());
    const std::string storage = overlay.file("x.tvc");
    std::ofstream(storage) << "storage";
    TransportGuardVolumeOperations operations(
        std::make_shared<SocketGuardMountTransport>(guard.endpoint(), std::make_shared<LiveClock>()),
        /*readOnlySource=*/true);
    const auto refused = awaitEnding(operations.guardReserve(storage));
    // Asserted first, so that an operation that never ended is not mistaken for one that was
    // refused.
    ASSERT_TRUE(refused.done);
    // A refusal by a running service arrives as invalidReply, while a stopped service gives
    // unavailable, as in the test above. The reason itself appears only in the service's log,
    // which is why the log is searched next.
    EXPECT_EQ(refused.failure, StorageGuardClientFailure::invalidReply) << "the service refuses the reservation";
    EXPECT_FALSE(flaggedImmutable(storage, false));
    EXPECT_TRUE(guard.logs("Cannot protect " + storage +
                           ": neither the immutable flag nor a read-only bind mount can keep a file unchanged on this "
                           "file system (overlay)"))
        << guard.log();
}

// Follows one mounted storage across an abrupt restart: its flag must outlive the service that set
// it, the new service must still take other reservations, and the flag must go once the storage is
// unmounted.
TEST(LiveGuardOperations, AfterAKillAMountedStorageKeepsItsFlagAndAnotherIsReserved) {
    if (::geteuid() != 0) GTEST_SKIP() << "the protection service runs as root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    RunningGuard guard;
    ASSERT_TRUE(guard.ready());
    TransportGuardVolumeOperations operations(
        std::make_shared<SocketGuardMountTransport>(guard.endpoint(), std::make_shared<LiveClock>()),
        /*readOnlySource=*/true);
    const std::string storage = guard.file("x.tvc");
    const std::string point = guard.file("mnt/vol");
    std::ofstream(storage) << "storage";
    const auto reserved = awaitEnding(operations.guardReserve(storage));
    ASSERT_TRUE(reserved.value && *reserved.value);
    FakeStorageMount mount(storage, point);
    ASSERT_TRUE(mount.mounted());
    ASSERT_TRUE(awaitEnding(operations.guardActivate(**reserved.value, point)).succeeded);

    // SIGKILL cannot be handled, so the service gets no chance to clear flags or record anything
    // on its way out. What the next one knows must come from what was already there.
    guard.stop(SIGKILL);
    guard.launch();
    ASSERT_TRUE(guard.ready());
    EXPECT_TRUE(flaggedImmutable(storage, false)) << "still mounted: the flag stays";
    const std::string second = guard.file("y.tvc");
    std::ofstream(second) << "storage";
    const auto another = awaitEnding(operations.guardReserve(second));
    ASSERT_TRUE(another.value && *another.value) << (another.failure ? caseName(*another.failure) : "no lease");
    // The instance tells which run of the service gave a lease, so leases from before and after
    // the restart can be told apart.
    EXPECT_FALSE(another.value->value().instance == reserved.value->value().instance) << "a new service instance";
    EXPECT_TRUE(flaggedImmutable(second, false));
    EXPECT_TRUE(awaitEnding(operations.guardRelease(**another.value)).succeeded);
    EXPECT_TRUE(flagBecomes(second, false));

    // No release is sent for the first lease. The restarted service has to notice the unmount by
    // itself and clear the flag it did not set.
    mount.unmount();
    EXPECT_TRUE(flagBecomes(storage, false)) << "unmounted: the adopted flag is cleared";
}

// The operations answer as the volume manager's protection port does, which
// the live port forwards them to.
static_assert(std::is_same_v<decltype(std::declval<StorageGuardVolumeOperations&>().guardReserve({})),
                             decltype(std::declval<ProtectionPort&>().guardReserve({}))>);
// Only return types are compared, at compile time; declval provides the objects without creating
// any. A type changed on one side alone stops the build here.
static_assert(std::is_same_v<decltype(std::declval<StorageGuardVolumeOperations&>().guardActivate({}, {})),
                             decltype(std::declval<ProtectionPort&>().guardActivate({}, {}))>);
static_assert(std::is_same_v<decltype(std::declval<StorageGuardVolumeOperations&>().guardRelease({})),
                             decltype(std::declval<ProtectionPort&>().guardRelease({}))>);

}  // namespace
}  // namespace tessarine
