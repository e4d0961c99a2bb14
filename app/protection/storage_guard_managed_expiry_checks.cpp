// The managed run's end: a permit left to lapse keeps its fence until its
// owner ends it; a closed owner connection gives its permit's fence up, so
// that the other connection obtains one; and the status never changed.

#include "app/protection/storage_guard_managed_security_runner.h"

namespace tessarine {
namespace {

// Twelve seconds outlast any unused permit; the fence of a closed owner must
// be gone within twenty attempts a tenth of a second apart.
constexpr std::chrono::seconds kPermitExpiryWait{12};
constexpr std::chrono::milliseconds kReclaimPause{100};
constexpr int kReclaimAttempts = 20;

}  // namespace

void StorageGuardManagedSecurityRunner::runExpiryChecks(Session& owner, Session& other,
                                                        const HeldSelfCheckAuthorization& administrator,
                                                        const Probe& probe) {
    phase_ = "managed_expiring_prepare";
    const StorageGuardOperationPermit expiring = preparePermit(owner, administrator);
    phase_ = "managed_permission_expiry_wait";
    announce(phase_, kPermitExpiryWait.count());
    managed_.wait(kPermitExpiryWait);
    if (probe) {
        phase_ = "managed_expired_native_unlink_denied";
        probe();
        record(phase_);
    }
    expectRefusedPrepare("managed_expired_completion_fence_retained", other, makePrepareRequest(issueChallenge(other)),
                         administrator.body());
    finishPermit("managed_expired_owner_finish", owner, expiring, true);

    phase_ = "managed_disconnect_prepare";
    preparePermit(owner, administrator);
    owner.invalidate();
    phase_ = "managed_disconnect_releases_fence";
    const StorageGuardOperationPermit reclaimed = reclaim(other, administrator);
    record(phase_);
    finishPermit("managed_reclaimed_owner_finish", other, reclaimed, true);
    expectStatus(other);
    record(probe ? "managed_final_status_unchanged" : "managed_final_status_unchanged_no_file_syscalls");
}

StorageGuardOperationPermit StorageGuardManagedSecurityRunner::reclaim(
    Session& other, const HeldSelfCheckAuthorization& administrator) {
    for (int attempt = 0; attempt < kReclaimAttempts; ++attempt) {
        const Uuid nonce = issueChallenge(other);
        const auto reply = takeSelfCheckResult(
            other.prepareOperation(makePrepareRequest(nonce), administrator.body(), kPrepareTimeout));
        if (reply.instance != initial_.instance || reply.consumed) throw StorageGuardClientFailure::invalidReply;
        if (reply.accepted) {
            if (!reply.permit || reply.permit->instance != initial_.instance) throw StorageGuardClientFailure::timedOut;
            return *reply.permit;
        }
        if (reply.permit) throw StorageGuardClientFailure::invalidReply;
        managed_.wait(kReclaimPause);
    }
    throw StorageGuardClientFailure::timedOut;
}

}  // namespace tessarine
