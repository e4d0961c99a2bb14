#include "app/protection/storage_guard_managed_security_runner.h"

#include <cerrno>

#include "app/protection/storage_guard_operation_transaction.h"
#include "guard/protocol/guard_json.h"
#include "platform/ipc/process_token.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

// The JSON of a record; empty when it cannot be encoded, and sent so.
template <class Record>
std::vector<uint8_t> jsonData(const Record& record) {
    try {
        return encodeGuardRecord(record);
    } catch (...) {
        return {};
    }
}

// Unlinks the fixture by name in its held directory: passes only when that
// is denied and the capture holds before and after.
void probeNativeUnlink(const StorageGuardOperationCapture& capture, const StorageGuardFileCalls& calls) {
    if (!capture.revalidate()) throw StorageGuardOperationFailure::changed;
    const std::string& path = capture.spec.sourcePath;
    const std::string name = path.substr(path.rfind('/') + 1);
    const int result = calls.unlinkat(capture.sourceDirectory, name.c_str(), 0);
    const int error = errno;
    if (result != -1 || (error != EACCES && error != EPERM) || !capture.revalidate())
        throw StorageGuardOperationFailure::changed;
}

}  // namespace

StorageGuardManagedSecurityRunner::StorageGuardManagedSecurityRunner(Progress progress,
                                                                     StorageGuardManagedCheckServices& services)
    : StorageGuardSelfCheck(std::move(progress), services), managed_(services) {
    phase_ = "managed_initial_status";
}

StorageGuardSecurityResult StorageGuardManagedSecurityRunner::runChecks(const std::string& fixturePath,
                                                                        bool expiryCheck, Progress progress,
                                                                        StorageGuardManagedCheckServices& services) {
    StorageGuardManagedSecurityRunner runner(std::move(progress), services);
    std::shared_ptr<const StorageGuardOperationCapture> capture;
    StorageGuardSecurityResult result = runner.finish([&] {
        StorageGuardOperationSpec requested;
        requested.action = StorageGuardOperationSpec::Action::delete_;
        requested.sourcePath = fixturePath;
        capture = captureStorageGuardOperation(requested);
        Probe probe;
        if (expiryCheck)
            probe = [&capture, &calls = runner.managed_.fileCalls()] { probeNativeUnlink(*capture, calls); };
        return runner.run(capture->spec, probe);
    });
    if (std::holds_alternative<StorageGuardSecurityReport>(result) && !capture->revalidate()) {
        runner.progress_({runner.phase_, false, std::nullopt});
        return StorageGuardCommandFault(std::make_exception_ptr(StorageGuardOperationFailure::changed));
    }
    return result;
}

StorageGuardSecurityReport StorageGuardManagedSecurityRunner::run(const StorageGuardOperationSpec& spec,
                                                                  const Probe& probe) {
    phase_ = "managed_initial_status";
    if (managed_.effectiveUser() == 0 || !spec.isValid() || spec.action != StorageGuardOperationSpec::Action::delete_)
        throw StorageGuardOperationFailure::invalidSelection;
    spec_ = spec;
    BasicSelfCheckSessions<Session> sessions;
    sessions.first = takeSelfCheckResult(managed_.makeSession());
    sessions.second = takeSelfCheckResult(managed_.makeSession());
    Session& owner = *sessions.first;
    Session& other = *sessions.second;
    initial_ = takeSelfCheckResult(owner.status(kSelfCheckStatusTimeout));
    if (!initial_.openStorageProtectionReady() || !initial_.managedFileOperationsSupported ||
        initial_.revision == UINT64_MAX)
        throw StorageGuardClientFailure::unavailable;
    runOpeningChecks(owner, other);

    phase_ = "managed_administrator_authorization";
    // Declared after the sessions: it is freed before they are invalidated.
    HeldSelfCheckAuthorization administrator(
        authorize(true, "com.ombrix.tessarinemount.guard.managed-diagnostic-auth"));
    runIdentityChecks(owner, other, administrator);
    runExpiryChecks(owner, other, administrator, probe);
    administrator.release();
    return {passed_, initial_};
}

void StorageGuardManagedSecurityRunner::runOpeningChecks(Session& owner, Session& other) {
    expectStatus(other);
    record("managed_two_authenticated_handshakes");
    const auto inspection = takeSelfCheckResult(owner.inspectOperation(jsonData(spec_), kSelfCheckStatusTimeout));
    if (inspection.instance != initial_.instance || !inspection.allowed || inspection.openStorage)
        throw StorageGuardClientFailure::invalidReply;
    record("managed_closed_fixture_inspected");
    token_ = managed_.audit();
    if (token_.size() != ProcessToken::kSize) throw StorageGuardClientFailure::invalidReply;

    const std::string notJSON = "not-json";
    phase_ = "managed_malformed_json";
    expectRefusedPrepare(phase_, owner, std::vector<uint8_t>(notJSON.begin(), notJSON.end()), std::nullopt);
    phase_ = "managed_oversized_payload";
    expectRefusedPrepare(phase_, owner, std::vector<uint8_t>(8193, 0), std::nullopt);
    phase_ = "managed_no_challenge";
    expectRefusedPrepare(phase_, owner, makePrepareRequest(randomUuid()), std::nullopt);
    const Uuid missingRight = issueChallenge(owner);
    phase_ = "managed_missing_right";
    expectRefusedPrepare(phase_, owner, makePrepareRequest(missingRight), std::nullopt);
    expectRefusedPrepare("managed_missing_right_consumes_challenge", owner, makePrepareRequest(missingRight),
                         std::nullopt);
    {
        HeldSelfCheckAuthorization rightless(
            authorize(false, "com.ombrix.tessarinemount.guard.managed-diagnostic-auth"));
        const Uuid nonce = issueChallenge(owner);
        expectRefusedPrepare("managed_real_form_without_right", owner, makePrepareRequest(nonce), rightless.body());
    }
    const Uuid malformed = issueChallenge(owner);
    expectRefusedPrepare("managed_malformed_proof", owner, makePrepareRequest(malformed),
                         StorageGuardAuthorizationBody(std::in_place));
}

Uuid StorageGuardManagedSecurityRunner::issueChallenge(Session& on) {
    const auto challenge = takeSelfCheckResult(on.challenge(kSelfCheckStatusTimeout));
    if (challenge.status != initial_) throw StorageGuardClientFailure::invalidReply;
    return challenge.nonce;
}

std::vector<uint8_t> StorageGuardManagedSecurityRunner::makePrepareRequest(const Uuid& challenge,
                                                                           const Replacements& replacements) const {
    return jsonData(StorageGuardOperationRequest{
        replacements.instance.value_or(initial_.instance), replacements.expectedRevision.value_or(initial_.revision),
        challenge, replacements.peerAuditToken.value_or(token_), replacements.operation.value_or(spec_)});
}

void StorageGuardManagedSecurityRunner::expectRefusedPrepare(const std::string& name, Session& on,
                                                             std::vector<uint8_t> request,
                                                             StorageGuardAuthorizationBody authorization) {
    phase_ = name;
    const auto reply = takeSelfCheckResult(on.prepareOperation(std::move(request), authorization, kPrepareTimeout));
    if (reply.instance != initial_.instance || reply.accepted || reply.consumed || reply.permit)
        throw StorageGuardClientFailure::invalidReply;
    record(name);
}

StorageGuardOperationPermit StorageGuardManagedSecurityRunner::preparePermit(
    Session& on, const HeldSelfCheckAuthorization& administrator) {
    const Uuid nonce = issueChallenge(on);
    const auto reply =
        takeSelfCheckResult(on.prepareOperation(makePrepareRequest(nonce), administrator.body(), kPrepareTimeout));
    const auto uptime = static_cast<uint64_t>(managed_.clock().now().count());
    if (reply.instance != initial_.instance || !reply.accepted || reply.consumed || !reply.permit ||
        reply.permit->instance != initial_.instance || reply.permit->expires <= uptime)
        throw StorageGuardClientFailure::invalidReply;
    return *reply.permit;
}

bool StorageGuardManagedSecurityRunner::endAnswered(Session& on, const StorageGuardOperationEnd& end, bool accepted) {
    const auto reply = takeSelfCheckResult(on.endOperation(jsonData(end), kSelfCheckStatusTimeout));
    return reply.instance == initial_.instance && reply.accepted == accepted && !reply.consumed && !reply.permit;
}

void StorageGuardManagedSecurityRunner::finishPermit(const std::string& name, Session& on,
                                                     const StorageGuardOperationPermit& permit, bool expectAccepted) {
    phase_ = name;
    if (!endAnswered(on, {permit.instance, permit.id}, expectAccepted)) throw StorageGuardClientFailure::invalidReply;
    record(name);
}

void StorageGuardManagedSecurityRunner::expectStatus(Session& on) {
    if (takeSelfCheckResult(on.status(kSelfCheckStatusTimeout)) != initial_)
        throw StorageGuardClientFailure::invalidReply;
}

}  // namespace tessarine
