// The recovery in the localReader edition: only a session proven read-only
// is retired; any other stays as it is and untrusts the inventory, which
// keeps new local mounts and the legacy clean-up away for this launch.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/interface/policy/storage_build_policy.h"
#include "tests/app/volumes/native/route/native_recovery_fixture.h"

namespace tessarine::testing {
namespace {

TEST(NativeSessionReaderRecovery, RetiresOnlySessionsProvenReadOnly) {
    ASSERT_TRUE(StorageBuildPolicy::readOnlyMountsOnly());
    struct Row {
        const char* what;
        std::function<NativeSessionSnapshot()> record;
        bool retired;
    };
    const Row rows[] = {
        {"a read-only registration", [] { return mountedRecoveryRecord(kRecoveryRequest, true); }, true},
        {"a writable registration", [] { return mountedRecoveryRecord(kRecoveryRequest, false); }, false},
        {"no registration at all",
         [] {
             NativeSessionSnapshot record(kRecoveryRequest, StorageURL::fileURL("/srv/a/Projects.tvc"));
             record.phase = NativeTVCSessionPhase::registering;
             return record;
         },
         false},
        {"a writable retired registration",
         [] {
             NativeSessionSnapshot record(kRecoveryRequest, StorageURL::fileURL("/srv/a/Projects.tvc"));
             record.phase = NativeTVCSessionPhase::closed;
             record.retiredRegistration = recoveryRegistration(kRecoveryRequest, false);
             return record;
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RecoveryFixture recovery;
        const NativeSessionSnapshot record = row.record();
        recovery.write(record);

        EXPECT_TRUE(recovery.recover().empty());

        EXPECT_EQ(recovery.manager->nativeRecoveryInventoryValid(), row.retired);
        EXPECT_EQ(recovery.logged(kNativeRecoveryRetiredLine), row.retired);
        EXPECT_EQ(recovery.logged(kNativeRecoveryReaderRefusalLine), !row.retired);
        EXPECT_TRUE(recovery.manager->nativeRecoveryLocks().empty());
        EXPECT_FALSE(lockIsHeld(recovery.lockPath(kRecoveryRequest)));
        if (row.retired) continue;
        EXPECT_TRUE(recovery.operations.calls.empty());
        EXPECT_EQ(recovery.stored(kRecoveryRequest), record);

        // The orphan removal, which recovers first, then leaves everything of
        // earlier processes alone.
        EXPECT_TRUE(QCoro::waitFor(recovery.manager->removeOrphansOfEarlierProcesses()).empty());
        EXPECT_TRUE(recovery.logged("legacy cleanup withheld: native ownership inventory is uncertain"));
    }
}

}  // namespace
}  // namespace tessarine::testing
