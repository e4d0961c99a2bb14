#pragma once

// The security self-check: proves on two connections that the service
// guards its preference change (bodies, challenges, administrator proof,
// replays, instance, revision, expiry) and that its status stays the same
// through it all.

#include <string>
#include <vector>

#include "app/protection/storage_guard_self_check.h"

namespace tessarine {

class StorageGuardSecurityRunner final : public StorageGuardSelfCheck {
public:
    StorageGuardSecurityRunner(Progress progress, StorageGuardSelfCheckServices& services)
        : StorageGuardSelfCheck(std::move(progress), services), services_(services) {}

    // The mode's entry: the report, or (after the failed line) the error.
    static StorageGuardSecurityResult runChecks(Progress progress, StorageGuardSelfCheckServices& services);
    // The eighteen checks; throws the failure that stops them. Every
    // authorization is freed and both connections invalidated on the way out.
    StorageGuardSecurityReport run();

private:
    Uuid issueChallenge(StorageGuardSecurityTransport& on, const StorageGuardStatus& expecting);
    void runAdministratorChecks(StorageGuardSecurityTransport& first, StorageGuardSecurityTransport& second,
                                const StorageGuardStatus& expecting);
    // Sends one preference change and records `name` when its reply carries
    // the initial status (else `conflict`) and `expected` (else `invalidReply`).
    void requestCheck(const std::string& name, std::vector<uint8_t> body, StorageGuardAuthorizationBody authorization,
                      StorageGuardSecurityTransport& on, StorageGuardControlResult expected);
    std::vector<uint8_t> preferenceRequest(const Uuid& nonce,
                                           StorageGuardSecurityMutation mutation = StorageGuardSecurityMutation::none);
    void expectUnchangedStatus(StorageGuardSecurityTransport& on);

    StorageGuardSelfCheckServices& services_;
    StorageGuardStatus initial_;
};

}  // namespace tessarine
