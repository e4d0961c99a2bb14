/*
 * Asks acquireAdministratorRight for a lease and reads back the form it carries. The outcome
 * depends on the effective uid: root is refused an interactive request, while another user gets a
 * form naming the right and the process. The test for another user therefore skips itself under
 * root, and the root test starts this same program again under an unprivileged uid to run it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "app/protection/storage_guard_authorization.h"
#include "app/protection/storage_guard_client.h"
#include "platform/dispatch/monotonic_clock.h"
#include "platform/ipc/peer_process.h"
#include "tests/guard/control/other_user.h"

namespace tessarine {
namespace {

// Empty when the lease's bytes do not read as a form, which is the case after the lease has been
// freed.
std::optional<StorageGuardAuthorizationForm::Contents> formOf(const StorageGuardAuthorizationLease& lease) {
    return StorageGuardAuthorizationForm::read(lease.externalForm());
}

// True for authorizationDenied alone. A lease that is granted or another client failure gives
// false, and an exception of another type passes through to the test.
bool deniedFor(bool interactive, const std::string& right) {
    try {
        acquireAdministratorRight(interactive, right);
    } catch (StorageGuardClientFailure failure) {
        return failure == StorageGuardClientFailure::authorizationDenied;
    }
    return false;
}

// Run as another uid by the test below, or by a user who is not root.
TEST(AdministratorRightAsAnotherUser, GetsAFreshFormNamingTheRightAndThisProcess) {
    if (::geteuid() == 0) GTEST_SKIP() << "run as another user by the test below";
    for (const std::string right : {kModifyProtectionRight, kPerformFileOperationRight}) {
        // Both readings come from the monotonic clock, so the form's creation time must lie
        // between them, ends included.
        const auto before = uint64_t(MonotonicClock::system()->now().count());
        const auto lease = acquireAdministratorRight(true, right);
        const auto after = uint64_t(MonotonicClock::system()->now().count());
        ASSERT_TRUE(lease);
        const auto form = formOf(*lease);
        ASSERT_TRUE(form);
        EXPECT_EQ(form->right, right);
        EXPECT_EQ(form->pid, ::getpid());
        // A pid can be given to a later process; the start ticks beside it tell the two apart.
        EXPECT_EQ(form->startTicks, processStartTicks(::getpid()));
        EXPECT_GE(form->created, before);
        EXPECT_LE(form->created, after);
        EXPECT_NE(form->nonce, formOf(*acquireAdministratorRight(true, right))->nonce) << "a new nonce each time";
    }
    EXPECT_TRUE(deniedFor(true, "com.ombrix.tessarinemount.guard.other")) << "a name that is no right";
}

TEST(AdministratorRight, RootIsRefusedAndAnotherUserGetsTheForm) {
    if (::geteuid() != 0) GTEST_SKIP() << "starts the check as another uid";
    EXPECT_TRUE(deniedFor(true, kModifyProtectionRight)) << "polkit would grant root anything";
    EXPECT_TRUE(deniedFor(true, kPerformFileOperationRight));
    // Without interaction root is not refused, which is why this call is dereferenced instead of
    // being passed to deniedFor.
    EXPECT_EQ(formOf(*acquireAdministratorRight(false, kModifyProtectionRight))->right, "")
        << "a form without the right is root's too";
    // The filter repeats the name of the suite above as text, so the two must be renamed together.
    const auto run =
        guard_testing::runOwnTestAs(guard_testing::kUnprivilegedUid, "AdministratorRightAsAnotherUser.*", {});
    EXPECT_TRUE(run.passed) << run.output;
}

TEST(AdministratorRight, WithoutInteractionTheFormHoldsNoRight) {
    const auto lease = acquireAdministratorRight(false, kModifyProtectionRight);
    ASSERT_TRUE(lease);
    const auto form = formOf(*lease);
    ASSERT_TRUE(form);
    EXPECT_EQ(form->right, "");
    EXPECT_EQ(form->pid, ::getpid());
}

TEST(AdministratorRight, FreeingWipesTheFormOnce) {
    const auto lease = acquireAdministratorRight(false, kPerformFileOperationRight);
    ASSERT_TRUE(lease->holdsReference());
    lease->free();
    EXPECT_FALSE(lease->holdsReference());
    EXPECT_EQ(lease->externalForm(), StorageGuardAuthorizationLease::Form{});
    EXPECT_FALSE(formOf(*lease)) << "a wiped form is no form";
    // A second free must do nothing, so an owner may free early and still free again on its way
    // out.
    lease->free();
    EXPECT_FALSE(lease->holdsReference());
}

}  // namespace
}  // namespace tessarine
