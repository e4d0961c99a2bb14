/*
 * Checks that, of two preference changes sent at once against the same revision, the service saves
 * exactly one and answers the other with a conflict. Each transport fetches its own challenge,
 * both bodies are encoded before either is sent, and both replies must show the same single step.
 * The check really switches the protection off, so success passes through restoreClosedProtection
 * and a failure after that point through recover. One authorization covers the changes and is held
 * until the protection is on again, while phase_ names the step under way.
 */
#include <future>
#include <limits>

#include "app/protection/storage_guard_additional_runner.h"
#include "guard/protocol/guard_json.h"

namespace tessarine {
namespace {

constexpr const char* kAdditionalAuthorizationQueue = "com.ombrix.tessarinemount.guard.additional-auth";

// A preference change as one JSON body; a request that cannot be encoded
// goes as an empty body, which the service refuses.
std::vector<uint8_t> concurrentCheckRequest(const Uuid& instance, uint64_t revision, const Uuid& challenge,
                                            bool enabled) {
    try {
        return encodeGuardRecord(StorageGuardPreferenceRequest{instance, revision, challenge, enabled});
    } catch (...) {
        return {};
    }
}

// Switched off by exactly one change from `base`.
bool switchedOffOnce(const StorageGuardStatus& status, const StorageGuardStatus& base) {
    // With base.revision 7 this holds only at 8: 7 would mean that nothing was saved, 9 that both
    // changes were.
    return status.instance == base.instance && status.revision == base.revision + 1 && status.desiredEnabled == false &&
           status.openStorageProtectionAlwaysOn;
}

bool switchedOn(const StorageGuardStatus& status) {
    // The wanted and the applied setting must both be on; a stored wish that is not yet in force
    // does not count.
    return status.desiredEnabled == true && status.appliedEnabled == true;
}

}  // namespace

StorageGuardSecurityReport StorageGuardAdditionalRunner::runConcurrentRevisionCheck(
    StorageGuardDiagnosticTransport& first, StorageGuardDiagnosticTransport& second,
    const StorageGuardStatus& initialStatus) {
    // Two changes must fit above the revision.
    if (!initialStatus.openStorageProtectionReady() || !switchedOn(initialStatus) ||
        initialStatus.revision > std::numeric_limits<uint64_t>::max() - 2)
        throw StorageGuardClientFailure::conflict;
    phase_ = "administrator_authorization_temporarily_disables_closed_protection";
    announce(phase_);
    HeldSelfCheckAuthorization authorization(authorize(true, kAdditionalAuthorizationQueue));
    // Both transports must see the state the caller passed in, because every later comparison
    // counts revisions from it.
    for (StorageGuardSecurityTransport* on : {&first, &second})
        if (takeSelfCheckResult(on->status(kSelfCheckStatusTimeout)) != initialStatus)
            throw StorageGuardClientFailure::conflict;
    // A challenge carries a status as well; comparing it again catches a change made since the
    // status calls, before anything is switched off.
    const auto challengeA = takeSelfCheckResult(first.challenge(kSelfCheckStatusTimeout));
    if (challengeA.status != initialStatus) throw StorageGuardClientFailure::conflict;
    const auto challengeB = takeSelfCheckResult(second.challenge(kSelfCheckStatusTimeout));
    if (challengeB.status != initialStatus) throw StorageGuardClientFailure::conflict;

    // The bodies share the revision but carry different nonces, so they compete over the revision
    // and not over one challenge.
    auto frozenA = concurrentCheckRequest(initialStatus.instance, initialStatus.revision, challengeA.nonce, false);
    auto frozenB = concurrentCheckRequest(initialStatus.instance, initialStatus.revision, challengeB.nonce, false);
    phase_ = "two_frozen_revision_requests";
    try {
        // Both are in flight before either is awaited; a future left behind
        // by a failure waits for its request in its destructor.
        auto childA = std::async(std::launch::async, [&] {
            // The task borrows frozenA and the authorization by reference. That holds because the
            // future lives inside the try block and is gone before either of them.
            return first.changePreference(std::move(frozenA), authorization.body(), kSelfCheckPreferenceTimeout);
        });
        auto childB = std::async(std::launch::async, [&] {
            return second.changePreference(std::move(frozenB), authorization.body(), kSelfCheckPreferenceTimeout);
        });
        const auto replyA = takeSelfCheckResult(childA.get());
        const auto replyB = takeSelfCheckResult(childB.get());
        int saved = 0, conflicts = 0;
        // Either request may win, but the loser's reply must also show the state one revision on.
        // Replies of saved and saved count 2 and 0 and fail below.
        for (const auto* reply : {&replyA, &replyB}) {
            saved += reply->result == StorageGuardControlResult::saved;
            conflicts += reply->result == StorageGuardControlResult::conflict;
            if (!switchedOffOnce(reply->status, initialStatus)) throw StorageGuardClientFailure::invalidReply;
        }
        if (saved != 1 || conflicts != 1) throw StorageGuardClientFailure::invalidReply;
        record("one_saved_one_conflict_single_revision");

        const auto restored = restoreClosedProtection(first, initialStatus, authorization);
        record("closed_protection_restored_on");
        // The second transport must report the identical status, so the restored state is not just
        // the first connection's view.
        if (takeSelfCheckResult(second.status(kSelfCheckStatusTimeout)) != restored)
            throw StorageGuardClientFailure::invalidReply;
        authorization.release();
        return {passed_, restored};
    } catch (...) {
        // recover does not return: it passes this error on once the protection is on, or throws
        // its own when it cannot establish that.
        recover(first, initialStatus, authorization, std::current_exception());
    }
}

// Switches on again with a fresh challenge, since the nonces fetched earlier belong to the two
// competing requests. Starting from base revision 7, it expects 8 and off before the change, and 9
// and on after it.
StorageGuardStatus StorageGuardAdditionalRunner::restoreClosedProtection(
    StorageGuardSecurityTransport& on, const StorageGuardStatus& base,
    const HeldSelfCheckAuthorization& authorization) {
    phase_ = "restore_closed_protection";
    const auto challenge = takeSelfCheckResult(on.challenge(kSelfCheckStatusTimeout));
    // Any other state is refused before a request is sent, so a change from elsewhere is not
    // overwritten.
    if (!switchedOffOnce(challenge.status, base)) throw StorageGuardClientFailure::conflict;
    const auto reply = takeSelfCheckResult(
        on.changePreference(concurrentCheckRequest(base.instance, challenge.status.revision, challenge.nonce, true),
                            authorization.body(), kSelfCheckPreferenceTimeout));
    // The outcome is read back with a separate call; a reply of saved alone is not enough.
    const auto status = takeSelfCheckResult(on.status(kSelfCheckStatusTimeout));
    if (reply.result != StorageGuardControlResult::saved || status.instance != base.instance ||
        status.revision != base.revision + 2 || !switchedOn(status) || !status.openStorageProtectionReady())
        throw StorageGuardClientFailure::invalidReply;
    return status;
}

void StorageGuardAdditionalRunner::recover(StorageGuardSecurityTransport& first,
                                           const StorageGuardStatus& initialStatus,
                                           HeldSelfCheckAuthorization& authorization, std::exception_ptr error) {
    StorageGuardStatus found;
    try {
        // The error does not tell whether a change took effect, for example when only the reply
        // was lost, so the service is asked.
        found = takeSelfCheckResult(first.status(kSelfCheckStatusTimeout));
    } catch (...) {
        phase_ = "restore_closed_protection_required_check_status";
        throw;
    }
    // On at r means that no change took effect, on at r + 2 that the restore did and a later step
    // failed. On at r + 1 fits neither and goes to the restore, which refuses it with a conflict.
    const bool onAsBefore = found.instance == initialStatus.instance && switchedOn(found) &&
                            (found.revision == initialStatus.revision || found.revision == initialStatus.revision + 2);
    if (!onAsBefore) {
        try {
            restoreClosedProtection(first, initialStatus, authorization);
        } catch (...) {
            phase_ = "restore_closed_protection_required_check_status";
            throw;
        }
        record("closed_protection_restored_after_error");
    }
    authorization.release();
    std::rethrow_exception(error);
}

}  // namespace tessarine
