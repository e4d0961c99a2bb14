// The lifecycle owner over a volume manager (full edition): a session record
// on disk, its lock held by another process until the owner may take it, and
// the session rebuilt from the record with the manager's session operations.

#include <gtest/gtest.h>

#include <thread>

#include "app/volumes/native/route/native_lifecycle_owner_steps.h"
#include "tests/app/volumes/native/fake_native_lifecycle_inventory.h"
#include "tests/app/volumes/native/route/native_recovery_fixture.h"
#include "tests/support/simulated_disk_world.h"

namespace tessarine::testing {
namespace {

using namespace std::chrono_literals;

struct OwnerOverManager;

// The live steps over the manager but for the parent's record, handshake and
// exit, the standard error and the waits, which are the test's; a close is
// told to the test before it runs.
class StepsOverManager final : public LiveNativeLifecycleOwnerSteps {
public:
    explicit StepsOverManager(OwnerOverManager& owner);

    StorageURL recordURL(Uuid, SectorProbeWorkerIdentity) override;
    std::vector<uint8_t> handshake() override { return {}; }
    bool hasExited(SectorProbeWorkerIdentity) override { return true; }
    void writeError(std::string_view text) override;
    Task<void> sleep(std::chrono::nanoseconds duration) override;
    Task<void> close(NativeSessionSnapshot record, StorageURL url) override;

private:
    OwnerOverManager& owner_;
};

struct OwnerOverManager {
    RecoveryFixture recovery;
    SimulatedDiskWorld world;
    NativeSessionSnapshot record = mountedRecoveryRecord(kRecoveryRequest);
    int presentAnswers = 0;  // presence checks that still find the volume
    std::vector<int64_t> sleeps;
    std::function<void()> onLockWait;
    std::function<void(const NativeSessionSnapshot&)> onClose;
    std::string standardError;

    // The manager's mount host answers the inventory's disk queries.
    OwnerOverManager() { world.bind(recovery.fake); }

    std::unique_ptr<NativeLifecycleInventoryOperations> inventory() {
        FakeNativeLifecycleInventory::Scripts inventory;
        inventory.volumePresent = [this](NativeTVCVolume) -> QCoro::Task<bool> { co_return presentAnswers-- > 0; };
        inventory.findServiceMount = [](RawServiceMountQuery) { return std::optional<NativeTVCServiceMount>(); };
        return std::make_unique<FakeNativeLifecycleInventory>(std::move(inventory));
    }

    std::exception_ptr run() {
        StepsOverManager steps(*this);
        return outcomeOf(runNativeLifecycleOwner(steps, kRecoveryRequest, SectorProbeWorkerIdentity{}));
    }
};

StepsOverManager::StepsOverManager(OwnerOverManager& owner)
    : LiveNativeLifecycleOwnerSteps(*owner.recovery.manager, owner.recovery.operations.operations(), owner.inventory()),
      owner_(owner) {}

StorageURL StepsOverManager::recordURL(Uuid, SectorProbeWorkerIdentity) {
    return owner_.recovery.recordURL(kRecoveryRequest);
}

void StepsOverManager::writeError(std::string_view text) { owner_.standardError += text; }

QCoro::Task<void> StepsOverManager::sleep(std::chrono::nanoseconds duration) {
    owner_.sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    if (duration == 1s && owner_.onLockWait) owner_.onLockWait();
    co_return;
}

QCoro::Task<void> StepsOverManager::close(NativeSessionSnapshot record, StorageURL url) {
    if (owner_.onClose) owner_.onClose(record);
    return LiveNativeLifecycleOwnerSteps::close(std::move(record), std::move(url));
}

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
    owner.onClose = [&](const NativeSessionSnapshot& record) {
        closedFrom.push_back(record.phase);
        if (++closes == 2) owner.recovery.operations.failing.clear();
    };
    EXPECT_FALSE(owner.run());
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
