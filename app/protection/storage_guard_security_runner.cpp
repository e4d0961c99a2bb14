/*
 * Sends a fixed series of status, challenge and preference requests over two connections and stops
 * at the first answer that differs from the expected one. The first status becomes initial_:
 * request bodies are built from it and later statuses must equal it. The order of the steps
 * matters, because a challenge can be used up, replaced or expired by the step before. phase_ is
 * updated along the way to name the step in progress.
 */
#include "app/protection/storage_guard_security_runner.h"

#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

constexpr const char* kSecurityAuthorizationQueue = "com.ombrix.tessarinemount.guard.security-auth";
// A challenge lives 60 s at the service: one second more is sure to outlast it.
constexpr std::chrono::seconds kChallengeExpiryWait{61};

}  // namespace

StorageGuardSecurityResult StorageGuardSecurityRunner::runChecks(Progress progress,
                                                                 StorageGuardSelfCheckServices& services) {
    StorageGuardSecurityRunner runner(std::move(progress), services);
    return runner.finish([&] { return runner.run(); });
}

StorageGuardSecurityReport StorageGuardSecurityRunner::run() {
    using Result = StorageGuardControlResult;
    phase_ = "initial_status";
    SelfCheckSessions sessions;
    openSessions(services_, sessions);
    auto& first = *sessions.first;
    auto& second = *sessions.second;
    initial_ = takeSelfCheckResult(first.status(kSelfCheckStatusTimeout));
    // Building a request refuses a status that is not on and working.
    preferenceRequest(randomUuid());
    // Both connections must report the same status, or the later comparisons with initial_ would
    // mean nothing on the second one.
    if (takeSelfCheckResult(second.status(kSelfCheckStatusTimeout)) != initial_)
        throw StorageGuardClientFailure::conflict;
    record("two_authenticated_status_handshakes");

    const std::string notJSON = "not-json";
    requestCheck("malformed_json", std::vector<uint8_t>(notJSON.begin(), notJSON.end()), std::nullopt, first,
                 Result::invalidRequest);
    // 8193 bytes is one more than 8 KiB.
    requestCheck("oversized_payload", std::vector<uint8_t>(8193, 0), std::nullopt, first, Result::invalidRequest);
    // The body is well formed but its nonce is random, and no challenge has been issued yet in
    // this run.
    requestCheck("no_challenge", preferenceRequest(randomUuid()), std::nullopt, first, Result::invalidRequest);

    const Uuid n1 = issueChallenge(first, initial_);
    requestCheck("missing_administrator_proof", preferenceRequest(n1), std::nullopt, first, Result::unauthorized);
    // The same request again. Getting invalidRequest now, and not unauthorized, shows that the
    // refused attempt used up n1.
    requestCheck("unauthorized_request_consumed_challenge", preferenceRequest(n1), std::nullopt, first,
                 Result::invalidRequest);
    {
        HeldSelfCheckAuthorization rightless(authorize(false, kSecurityAuthorizationQueue));
        // Needs a fresh challenge, since a used one would give invalidRequest and hide the answer
        // about the missing right.
        const Uuid n2 = issueChallenge(first, initial_);
        requestCheck("real_form_without_administrator_right", preferenceRequest(n2), rightless.body(), first,
                     Result::unauthorized);
    }
    const Uuid n3 = issueChallenge(first, initial_);
    // in_place makes a proof that is present but holds only default content, unlike nullopt, which
    // sends none.
    requestCheck("malformed_administrator_proof", preferenceRequest(n3), StorageGuardAuthorizationBody(std::in_place),
                 first, Result::unauthorized);

    phase_ = "administrator_authorization";
    runAdministratorChecks(first, second, initial_);

    const Uuid n4 = issueChallenge(first, initial_);
    phase_ = "challenge_expiry_wait";
    announce(phase_, kChallengeExpiryWait.count());
    services_.wait(kChallengeExpiryWait);
    // Sent without a proof on purpose: a live challenge would give unauthorized, as for n1, so
    // invalidRequest shows that n4 has expired.
    requestCheck("expired_challenge", preferenceRequest(n4), std::nullopt, first, Result::invalidRequest);

    phase_ = "final_status";
    expectUnchangedStatus(first);
    expectUnchangedStatus(second);
    record("final_status_unchanged");
    // Eight checks come before the administrator part, eight within it and two after it, which
    // makes eighteen.
    return {passed_, initial_};
}

void StorageGuardSecurityRunner::runAdministratorChecks(StorageGuardSecurityTransport& first,
                                                        StorageGuardSecurityTransport& second,
                                                        const StorageGuardStatus& expecting) {
    using Result = StorageGuardControlResult;
    // Held until this method returns, so the expiry wait in run() starts without it.
    HeldSelfCheckAuthorization administrator(authorize(true, kSecurityAuthorizationQueue));
    expectUnchangedStatus(first);
    expectUnchangedStatus(second);
    record("administrator_right_acquired");

    // One challenge serves three requests. The second connection is refused without using it up,
    // its own connection then succeeds, and the repeat fails because the success consumed it.
    const Uuid a1 = issueChallenge(first, expecting);
    requestCheck("challenge_wrong_connection", preferenceRequest(a1), administrator.body(), second,
                 Result::invalidRequest);
    requestCheck("owner_connection_noop", preferenceRequest(a1), administrator.body(), first, Result::saved);
    requestCheck("successful_request_replay", preferenceRequest(a1), administrator.body(), first,
                 Result::invalidRequest);

    const Uuid a2 = issueChallenge(first, expecting);
    // Issuing a3 replaces a2. Sending a2 then fails and also uses up a3, so the valid request with
    // a3 fails next.
    const Uuid a3 = issueChallenge(first, expecting);
    requestCheck("replaced_challenge", preferenceRequest(a2), administrator.body(), first, Result::invalidRequest);
    requestCheck("wrong_attempt_consumed_pending_challenge", preferenceRequest(a3), administrator.body(), first,
                 Result::invalidRequest);

    // The challenge is fresh and the proof is the one already accepted, so the conflict comes from
    // the altered instance alone. The revision check works the same way.
    const Uuid a4 = issueChallenge(first, expecting);
    requestCheck("wrong_instance", preferenceRequest(a4, StorageGuardSecurityMutation::foreignInstance),
                 administrator.body(), first, Result::conflict);
    const Uuid a5 = issueChallenge(first, expecting);
    requestCheck("wrong_revision", preferenceRequest(a5, StorageGuardSecurityMutation::wrongRevision),
                 administrator.body(), first, Result::conflict);
}

Uuid StorageGuardSecurityRunner::issueChallenge(StorageGuardSecurityTransport& on,
                                                const StorageGuardStatus& expecting) {
    phase_ = "issue_challenge";
    const auto challenge = takeSelfCheckResult(on.challenge(kSelfCheckStatusTimeout));
    // A challenge carries a status as well, so a change is noticed before the nonce is used.
    if (challenge.status != expecting) throw StorageGuardClientFailure::conflict;
    return challenge.nonce;
}

void StorageGuardSecurityRunner::requestCheck(const std::string& name, std::vector<uint8_t> body,
                                              StorageGuardAuthorizationBody authorization,
                                              StorageGuardSecurityTransport& on, StorageGuardControlResult expected) {
    phase_ = name;
    const auto reply = takeSelfCheckResult(
        on.changePreference(std::move(body), std::move(authorization), kSelfCheckPreferenceTimeout));
    // The status is compared first, so a reply wrong in both ways ends as conflict. It applies to
    // the saved reply too, which must leave the status as it was.
    if (reply.status != initial_) throw StorageGuardClientFailure::conflict;
    if (reply.result != expected) throw StorageGuardClientFailure::invalidReply;
    record(name);
}

std::vector<uint8_t> StorageGuardSecurityRunner::preferenceRequest(const Uuid& nonce,
                                                                   StorageGuardSecurityMutation mutation) {
    // Built from initial_ and not from a newer status, so only the nonce and the chosen mutation
    // vary between requests.
    return takeSelfCheckResult(makeSecurityCheckPreferenceRequest(initial_, nonce, mutation));
}

void StorageGuardSecurityRunner::expectUnchangedStatus(StorageGuardSecurityTransport& on) {
    // Leaves phase_ alone, so a failure here belongs to the caller's phase.
    if (takeSelfCheckResult(on.status(kSelfCheckStatusTimeout)) != initial_) throw StorageGuardClientFailure::conflict;
}

}  // namespace tessarine
