// The managed run's middle: a permit is bound to the connection, instance,
// revision, the process's token field by field, the source file and one
// unused challenge; then only its owner, naming it exactly, ends it, and no
// second permit goes to the same process meanwhile.

#include <array>
#include <utility>

#include "app/protection/storage_guard_managed_security_runner.h"
#include "platform/ipc/process_token.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

// Each field a token check falsifies: its lowest byte, with bit 0 inverted.
constexpr std::array<std::pair<size_t, const char*>, 3> kTokenFieldChecks = {{
    {ProcessToken::kEuidOffset, "managed_wrong_effective_uid"},
    {ProcessToken::kPidOffset, "managed_wrong_pid"},
    {ProcessToken::kSessionOffset, "managed_wrong_audit_session"},
}};

std::vector<uint8_t> withBitInverted(std::vector<uint8_t> token, size_t byte) {
    token[byte] ^= 0x01;
    return token;
}

}  // namespace

void StorageGuardManagedSecurityRunner::runIdentityChecks(Session& owner, Session& other,
                                                          const HeldSelfCheckAuthorization& administrator) {
    const auto refused = [&](const char* name, Session& on, const Uuid& nonce, const Replacements& replacements) {
        expectRefusedPrepare(name, on, makePrepareRequest(nonce, replacements), administrator.body());
    };
    expectStatus(owner);
    expectStatus(other);
    record("managed_separate_administrator_right_acquired");

    refused("managed_challenge_wrong_connection", other, issueChallenge(owner), {});
    refused("managed_wrong_instance", owner, issueChallenge(owner), {.instance = randomUuid()});
    refused("managed_wrong_revision", owner, issueChallenge(owner), {.expectedRevision = initial_.revision + 1});
    refused("managed_short_audit_token", owner, issueChallenge(owner), {.peerAuditToken = std::vector<uint8_t>{}});
    refused("managed_wrong_pid_incarnation", owner, issueChallenge(owner),
            {.peerAuditToken = withBitInverted(token_, ProcessToken::kStartTicksOffset)});
    for (const auto& [byte, name] : kTokenFieldChecks)
        refused(name, owner, issueChallenge(owner), {.peerAuditToken = withBitInverted(token_, byte)});

    StorageGuardOperationSpec otherSource;
    otherSource.action = StorageGuardOperationSpec::Action::delete_;
    otherSource.sourcePath = spec_.sourcePath;
    otherSource.source = spec_.source;
    otherSource.source.inode ^= 1;
    otherSource.sourceParent = spec_.sourceParent;
    refused("managed_wrong_source_identity", owner, issueChallenge(owner), {.operation = otherSource});

    const Uuid replaced = issueChallenge(owner);
    const Uuid replacing = issueChallenge(owner);
    refused("managed_replaced_challenge", owner, replaced, {});
    refused("managed_wrong_attempt_consumes_challenge", owner, replacing, {});

    phase_ = "managed_owner_prepare";
    const std::vector<uint8_t> ownerBody = makePrepareRequest(issueChallenge(owner));
    const auto reply = takeSelfCheckResult(owner.prepareOperation(ownerBody, administrator.body(), kPrepareTimeout));
    if (reply.instance != initial_.instance || !reply.accepted || reply.consumed || !reply.permit ||
        reply.permit->instance != initial_.instance)
        throw StorageGuardClientFailure::invalidReply;
    record("managed_owner_prepare");
    runFinishChecks(owner, other, administrator, *reply.permit, ownerBody);
}

void StorageGuardManagedSecurityRunner::runFinishChecks(Session& owner, Session& other,
                                                        const HeldSelfCheckAuthorization& administrator,
                                                        const StorageGuardOperationPermit& permit,
                                                        const std::vector<uint8_t>& ownerBody) {
    phase_ = "managed_wrong_instance_finish";
    if (!endAnswered(owner, {randomUuid(), permit.id}, false)) throw StorageGuardClientFailure::invalidReply;
    record(phase_);
    phase_ = "managed_unknown_permission_finish";
    if (!endAnswered(owner, {initial_.instance, randomUuid()}, false)) throw StorageGuardClientFailure::invalidReply;
    record(phase_);
    finishPermit("managed_other_connection_cannot_finish", other, permit, false);
    expectRefusedPrepare("managed_successful_prepare_replay", owner, ownerBody, administrator.body());
    expectRefusedPrepare("managed_one_active_per_process", other, makePrepareRequest(issueChallenge(other)),
                         administrator.body());
    finishPermit("managed_owner_cancel_unused_permission", owner, permit, true);
    finishPermit("managed_end_replay", owner, permit, false);
}

}  // namespace tessarine
