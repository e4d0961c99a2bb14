/*
 * Starts a real service, compares its status with what this build is expected to support, then
 * asks it over the socket to switch protection on and expects an unauthorized answer that changes
 * nothing.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "guard/control/authorization_rights.h"
#include "guard/protocol/control_records.h"
#include "guard/protocol/guard_json.h"
#include "platform/dispatch/monotonic_clock.h"
#include "platform/ipc/peer_process.h"
#include "tests/guard/control/running_guard.h"

namespace tessarine::guard_testing {
namespace {

TEST_F(GuardService, TheShippedServiceMakesPermittedCallsOffersNoCreationOwnershipAndNeverApprovesRootByItself) {
    RunningGuard guard;
    ASSERT_TRUE(guard.ready()) << guard.log();
    const auto before = guardStatus(guard);
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->managedFileOperationsSupported);
    EXPECT_TRUE(before->serviceMakesOperationCalls);
    EXPECT_FALSE(before->exfatCreationOwnershipSupported);
    EXPECT_FALSE(before->exfatCleanupDiagnosticsSupported);
    ASSERT_EQ(before->desiredEnabled, false);

    const auto refused = askSwitch(guard.socket(), true);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result, StorageGuardControlResult::unauthorized);
    // The revision is compared with the one read before the request, so a refusal that still
    // counted as a change of state would show up here even with the setting left off.
    EXPECT_EQ(refused->status.revision, before->revision);
    EXPECT_EQ(refused->status.desiredEnabled, false);
}

}  // namespace
}  // namespace tessarine::guard_testing
