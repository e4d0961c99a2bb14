#pragma once

// The managed-operation self-check: proves on two connections of this
// process that the service refuses every managed file-operation request
// that is malformed, unauthenticated, bound to the wrong connection,
// instance, revision, process or file, replayed or expired; that it grants
// one permit to a proper request and lets only its owner end it; that a
// lapsed permit keeps its fence until its owner ends it and a closed owner
// connection gives it up; and that the fixture, a closed storage file, is the
// same file at the end. The expiry mode also tries to unlink the fixture
// itself once a permit has lapsed, which must be denied.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/protection/storage_guard_client.h"
#include "app/protection/storage_guard_file_calls.h"
#include "app/protection/storage_guard_self_check.h"
#include "guard/protocol/authorization_form.h"
#include "guard/protocol/operation_records.h"

namespace tessarine {

// The outside world of a managed run (tests give scripted ones); its right
// is the one to perform file operations.
class StorageGuardManagedCheckServices : public StorageGuardSelfCheckApproval {
public:
    using Session = std::shared_ptr<StorageGuardManagedSecurityTransport>;
    // Opens one new, independent connection to the service.
    virtual StorageGuardClientResult<Session> makeSession() = 0;
    // This process's token; throws StorageGuardClientFailure::unavailable
    // when it cannot be read.
    virtual std::vector<uint8_t> audit() = 0;
    // Blocks for the given time on the run's clock.
    virtual void wait(std::chrono::nanoseconds duration) = 0;
    // The uptime a permit's expiry is held against.
    virtual MonotonicClock& clock() = 0;
    virtual uid_t effectiveUser() = 0;
    // The probe's unlink goes through these.
    virtual const StorageGuardFileCalls& fileCalls() = 0;
};

// What a managed check's prepare request has instead of its valid value.
struct StorageGuardManagedRequestReplacements {
    std::optional<Uuid> instance = std::nullopt;
    std::optional<uint64_t> expectedRevision = std::nullopt;
    std::optional<std::vector<uint8_t>> peerAuditToken = std::nullopt;
    std::optional<StorageGuardOperationSpec> operation = std::nullopt;
};

class StorageGuardManagedSecurityRunner final : public StorageGuardSelfCheck {
public:
    // Tries to remove the fixture by an ordinary call; throws
    // StorageGuardOperationFailure::changed unless that is denied.
    using Probe = std::function<void()>;
    // The service asks the administrator before it answers.
    static constexpr std::chrono::seconds kPrepareTimeout = std::chrono::seconds(25) + kAdministratorAnswerTime;

    StorageGuardManagedSecurityRunner(Progress progress, StorageGuardManagedCheckServices& services);

    // The modes' entry: captures the fixture (a failed capture is the failed
    // line and the capture's error), runs, and verifies the fixture again.
    static StorageGuardSecurityResult runChecks(const std::string& fixturePath, bool expiryCheck, Progress progress,
                                                StorageGuardManagedCheckServices& services);
    // The 34 checks (35 with the probe); throws the failure that stops them.
    // The authorizations are freed and both connections invalidated, the
    // owner's first, on every way out.
    StorageGuardSecurityReport run(const StorageGuardOperationSpec& spec, const Probe& probe);

private:
    using Session = StorageGuardManagedSecurityTransport;
    using Replacements = StorageGuardManagedRequestReplacements;

    void runOpeningChecks(Session& owner, Session& other);
    void runIdentityChecks(Session& owner, Session& other, const HeldSelfCheckAuthorization& administrator);
    void runFinishChecks(Session& owner, Session& other, const HeldSelfCheckAuthorization& administrator,
                         const StorageGuardOperationPermit& permit, const std::vector<uint8_t>& ownerBody);
    void runExpiryChecks(Session& owner, Session& other, const HeldSelfCheckAuthorization& administrator,
                         const Probe& probe);
    StorageGuardOperationPermit reclaim(Session& other, const HeldSelfCheckAuthorization& administrator);

    Uuid issueChallenge(Session& on);
    std::vector<uint8_t> makePrepareRequest(const Uuid& challenge, const Replacements& replacements = {}) const;
    void expectRefusedPrepare(const std::string& name, Session& on, std::vector<uint8_t> request,
                              StorageGuardAuthorizationBody authorization);
    StorageGuardOperationPermit preparePermit(Session& on, const HeldSelfCheckAuthorization& administrator);
    // Sends the End record and answers whether the reply is a plain answer
    // of the service (its instance, not consumed, no permit) with `accepted`.
    bool endAnswered(Session& on, const StorageGuardOperationEnd& end, bool accepted);
    // Ends `permit` on `on`; records `name` when the answer is `expectAccepted`.
    void finishPermit(const std::string& name, Session& on, const StorageGuardOperationPermit& permit,
                      bool expectAccepted);
    void expectStatus(Session& on);

    StorageGuardManagedCheckServices& managed_;
    StorageGuardStatus initial_;
    StorageGuardOperationSpec spec_;
    std::vector<uint8_t> token_;
};

}  // namespace tessarine
