// The lifecycle owner over a volume manager (full edition): a session record
// on disk, its lock held by another process until the owner may take it, and
// the session rebuilt from the record with the manager's session operations.

#include <gtest/gtest.h>

#include <thread>

#include "app/volumes/native/route/native_lifecycle_owner_close.h"
#include "tests/app/volumes/native/route/native_recovery_fixture.h"
#include "tests/support/simulated_disk_world.h"

namespace tessarine::testing {
namespace {

using namespace std::chrono_literals;

struct OwnerOverManager {
    RecoveryFixture recovery;
    SimulatedDiskWorld world;
    NativeSessionSnapshot record = mountedRecoveryRecord(kRecoveryRequest);
    int presentAnswers = 0;  // presence checks that still find the volume
    std::vector<int64_t> sleeps;
    std::function<void()> onLockWait;
    std::string standardError;

    NativeLifecycleOwnerSteps steps() {
        NativeLifecycleInventoryOperations inventory;
        inventory.listImages = world.listing();
        inventory.listDisks = world.diskListing();
        inventory.diskInfo = world.diskDescription();
        inventory.volumePresent = [this](NativeTVCVolume) -> QCoro::Task<bool> { co_return presentAnswers-- > 0; };
        inventory.findServiceMount = [](RawServiceMountQuery) { return std::optional<NativeTVCServiceMount>(); };
        NativeLifecycleOwnerSteps s =
            nativeLifecycleOwnerSteps(*recovery.manager, recovery.operations.operations(), std::move(inventory));
        s.recordURL = [this](Uuid, SectorProbeWorkerIdentity) { return recovery.recordURL(kRecoveryRequest); };
        s.handshake = [] { return std::vector<uint8_t>(); };
        s.hasExited = [](SectorProbeWorkerIdentity) { return true; };
        s.writeError = [this](std::string_view text) { standardError += text; };
        s.sleep = [this](std::chrono::nanoseconds duration) -> QCoro::Task<void> {
            sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
            if (duration == 1s && onLockWait) onLockWait();
            co_return;
        };
        return s;
    }

    std::exception_ptr run() {
        return outcomeOf(runNativeLifecycleOwner(steps(), kRecoveryRequest, SectorProbeWorkerIdentity{}));
    }
};

bool waitUntilHeld(const std::string& lockPath) {
    for (int i = 0; i < 500; ++i) {
        if (lockIsHeld(lockPath)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

TEST(NativeLifecycleOwnerClose, TheOwnerWaitsForTheLockAndTheGraphThenRetiresTheRecordWithTheManagersOperations) {
    OwnerOverManager owner;
    owner.record.transport = NativeTVCTransportState{FakeNativeOwner::transportImage()};
    owner.recovery.write(owner.record);
    owner.presentAnswers = 1;

    LiveLockHolder holder(owner.recovery.lockPath(kRecoveryRequest));
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(waitUntilHeld(owner.recovery.lockPath(kRecoveryRequest)));
    int lockWaits = 0;
    owner.onLockWait = [&] {
        if (++lockWaits == 2) holder.stop();
    };

    EXPECT_FALSE(owner.run());

    EXPECT_EQ(owner.sleeps, (std::vector<int64_t>{1, 1, 2}));
    EXPECT_EQ(owner.standardError, std::string(kNativeOwnerRetiredLine));
    EXPECT_FALSE(lockIsHeld(owner.recovery.lockPath(kRecoveryRequest)));
    const std::optional<NativeSessionSnapshot> stored = owner.recovery.stored(kRecoveryRequest);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->phase, NativeTVCSessionPhase::closed);

    // Bound as a session retired from its record: its source, read-only
    // flag and snapshot, block transport for the recorded transport, whose
    // image starts the cell; no source access, so no owner is started.
    ASSERT_FALSE(owner.recovery.operations.bindings.empty());
    const NativeSessionBinding& binding = owner.recovery.operations.bindings.front();
    EXPECT_EQ(binding.url, owner.record.sourceURL);
    EXPECT_EQ(binding.recordURL, owner.recovery.recordURL(kRecoveryRequest));
    EXPECT_TRUE(binding.readOnly);
    EXPECT_TRUE(binding.blockTransport);
    EXPECT_EQ(binding.initialSnapshot, owner.record);
    EXPECT_FALSE(binding.source);
    EXPECT_EQ(owner.recovery.operations.transportCells.front(), owner.record.transport->image);
    const std::vector<std::string>& calls = owner.recovery.operations.calls;
    for (const char* step : {"detachImage", "unmountService", "transport.detach", "retireRegistration"})
        EXPECT_NE(std::find(calls.begin(), calls.end(), step), calls.end()) << step;
}

TEST(NativeLifecycleOwnerClose, AFailedCloseIsRetriedFromTheLaterPhaseItPersisted) {
    OwnerOverManager owner;
    owner.recovery.write(owner.record);
    owner.recovery.operations.failing = {"unmountService"};
    int closes = 0;
    std::vector<NativeTVCSessionPhase> closedFrom;
    NativeLifecycleOwnerSteps steps = owner.steps();
    auto close = steps.close;
    steps.close = [&](NativeSessionSnapshot record, StorageURL url) {
        closedFrom.push_back(record.phase);
        if (++closes == 2) owner.recovery.operations.failing.clear();
        return close(std::move(record), std::move(url));
    };
    EXPECT_FALSE(outcomeOf(runNativeLifecycleOwner(std::move(steps), kRecoveryRequest, SectorProbeWorkerIdentity{})));
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(owner.sleeps, (std::vector<int64_t>{3}));
    EXPECT_EQ(owner.standardError,
              std::string(kNativeOwnerRetirementPendingLine) + std::string(kNativeOwnerRetiredLine));
    // The second pass started from the record the first one left.
    ASSERT_EQ(closedFrom.size(), 2u);
    EXPECT_EQ(closedFrom[0], NativeTVCSessionPhase::mounted);
    EXPECT_NE(closedFrom[1], NativeTVCSessionPhase::mounted);
    EXPECT_EQ(owner.recovery.stored(kRecoveryRequest)->phase, NativeTVCSessionPhase::closed);
}

}  // namespace tessarine::testing
