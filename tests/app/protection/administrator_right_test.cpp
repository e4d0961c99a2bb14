#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "app/protection/storage_guard_authorization.h"
#include "app/protection/storage_guard_client.h"
#include "platform/dispatch/monotonic_clock.h"
#include "platform/ipc/peer_process.h"

namespace tessarine {
namespace {

std::optional<StorageGuardAuthorizationForm::Contents> formOf(const StorageGuardAuthorizationLease& lease) {
    return StorageGuardAuthorizationForm::read(lease.externalForm());
}

bool deniedFor(bool interactive, const std::string& right) {
    try {
        acquireAdministratorRight(interactive, right);
    } catch (StorageGuardClientFailure failure) {
        return failure == StorageGuardClientFailure::authorizationDenied;
    }
    return false;
}

// Whoever runs it: the administrator answers the service, through polkit.
TEST(AdministratorRight, AFreshFormNamesTheRightAndThisProcess) {
    for (const std::string right : {kModifyProtectionRight, kPerformFileOperationRight}) {
        const auto before = uint64_t(MonotonicClock::system()->now().count());
        const auto lease = acquireAdministratorRight(true, right);
        const auto after = uint64_t(MonotonicClock::system()->now().count());
        ASSERT_TRUE(lease);
        const auto form = formOf(*lease);
        ASSERT_TRUE(form);
        EXPECT_EQ(form->right, right);
        EXPECT_EQ(form->pid, ::getpid());
        EXPECT_EQ(form->startTicks, processStartTicks(::getpid()));
        EXPECT_GE(form->created, before);
        EXPECT_LE(form->created, after);
        EXPECT_NE(form->nonce, formOf(*acquireAdministratorRight(true, right))->nonce) << "a new nonce each time";
    }
    EXPECT_TRUE(deniedFor(true, "com.ombrix.tessarinemount.guard.other")) << "a name that is no right";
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
    lease->free();
    EXPECT_FALSE(lease->holdsReference());
}

}  // namespace
}  // namespace tessarine
