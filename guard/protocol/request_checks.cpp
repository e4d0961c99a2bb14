#include "guard/protocol/request_checks.h"

#include <algorithm>
#include <limits>

#include "base/values/storage_names.h"
#include "platform/random/random_uuid.h"

namespace tessarine {

bool isWellFormedStorageRequest(const StorageGuardDeniedSource& source) {
    if (!isWellFormedOperationPath(source.path)) return false;
    if (!hasStorageExtension(source.path)) return false;
    return source.node.inode != 0 && uint64_t(source.node.birthNanoseconds) < 1'000'000'000ull;
}

bool StorageGuardOperationSpec::isValid() const {
    if (!isWellFormedOperationPath(sourcePath)) return false;
    if (action == Action::delete_) return !destinationPath && !destinationParent && !replacement;
    if (!destinationPath || !isWellFormedOperationPath(*destinationPath)) return false;
    if (!destinationParent || destinationParent->device != source.device) return false;
    if (action == Action::trash && replacement) return false;
    if (*destinationPath == sourcePath) return false;
    return !replacement || !(*replacement == source);
}

StorageGuardStatus StorageGuardControlState::status() const {
    StorageGuardStatus status;
    status.instance = instance;
    status.revision = revision;
    status.desiredEnabled = desiredEnabled;
    status.appliedEnabled = appliedEnabled;
    status.backendConnected = backendConnected;
    status.subscriptionsVerified = subscriptionsVerified;
    status.productionPolicyInstalled = productionPolicyInstalled;
    status.directoryIndexReady = directoryIndexReady;
    status.managedFileOperationsSupported = managedFileOperationsSupported;
    status.serviceMakesOperationCalls = serviceMakesOperationCalls;
    status.exfatCreationOwnershipSupported = exfatCreationOwnershipSupported;
    status.exfatCleanupDiagnosticsSupported = exfatCleanupDiagnosticsSupported;
    using R = StorageGuardReadiness;
    if (!desiredEnabled)
        status.readiness = R::preferencesUnavailable;
    else if (appliedEnabled != desiredEnabled)
        status.readiness = R::policyNotApplied;
    else if (needsPrivileges)
        status.readiness = R::needsPrivileges;
    else if (!backendConnected || !subscriptionsVerified)
        status.readiness = R::backendUnavailable;
    else if (!productionPolicyInstalled)
        status.readiness = R::limitedPrototype;
    else if (!directoryIndexReady)
        status.readiness = R::preparingIndex;
    else
        status.readiness = *desiredEnabled ? R::working : R::disabled;
    status.openStorageProtectionAlwaysOn = productionPolicyInstalled;
    status.diagnosticReplyLossSupported = true;
    status.readerOpenProtectionSupported = subscriptionsVerified && productionPolicyInstalled;
    return status;
}

Uuid StorageGuardChallengeGate::issue(uint64_t now) {
    const uint64_t expires = now > std::numeric_limits<uint64_t>::max() - kLifetimeNanoseconds
                                 ? std::numeric_limits<uint64_t>::max()
                                 : now + kLifetimeNanoseconds;
    pending = Pending{randomUuid(), expires};
    return pending->nonce;
}

bool StorageGuardChallengeGate::consume(const Uuid& nonce, uint64_t now) {
    const std::optional<Pending> taken = std::exchange(pending, std::nullopt);
    return taken && taken->nonce == nonce && now < taken->expires;
}

void StorageGuardCreationReceipts::prune(uint64_t now) {
    std::erase_if(entries, [now](const Receipt& receipt) {
        return receipt.created > now || now - receipt.created >= kLifetimeNanoseconds;
    });
}

void StorageGuardCreationReceipts::record(std::span<const uint8_t> peer, const std::string& path,
                                          const StorageGuardNodeID& node, uint64_t now) {
    prune(now);
    if (peer.size() != 32 || path.empty() || path.front() != '/' || path.size() > 3000 ||
        path.find('\0') != std::string::npos || entries.size() >= kCapacity)
        return;
    const bool known = std::any_of(entries.begin(), entries.end(), [&](const Receipt& receipt) {
        return std::equal(receipt.peer.begin(), receipt.peer.end(), peer.begin(), peer.end()) && receipt.path == path &&
               receipt.node == node;
    });
    if (known) return;
    entries.push_back({std::vector<uint8_t>(peer.begin(), peer.end()), path, node, now, false});
}

bool StorageGuardCleanupReplyGate::arm(const Uuid& claimID, bool discardFirstReply) {
    if (claim) return false;
    claim = claimID;
    receipt = randomUuid();
    discarded = discardFirstReply;
    return discardFirstReply;
}

StorageGuardCleanupDiagnosticReceipt StorageGuardCleanupReplyGate::receiptFor(const Uuid& instance,
                                                                              const Uuid& claimID) const {
    if (claim == claimID && receipt) return {instance, receipt, true, discarded};
    return {instance, std::nullopt, false, false};
}

bool StorageGuardDiagnosticReplyGate::arm(bool discardFirstReply) {
    if (!discardFirstReply || receipt) return false;
    receipt = randomUuid();
    return true;
}

}  // namespace tessarine
