// Creation ownership: a client proves that a new, still empty exFAT file is
// its own (the kernel's receipt of the creation, its process, the descriptor
// it hands over), and may then have it unlinked exactly once or let it go.

#include <sys/stat.h>

#include <algorithm>

#include "guard/control/claimed_file.h"
#include "guard/control/control_server.h"
#include "guard/protocol/diagnostic_records.h"
#include "platform/files/file_system_type_name.h"
#include "platform/log/unified_log.h"

namespace tessarine {
namespace {

constexpr int kLastReceiptLookup = 20;
constexpr std::chrono::milliseconds kReceiptLookupInterval{50};
constexpr std::chrono::seconds kWithheldReplyLifetime{6};

void creationLog(const std::string& line) {
    unifiedLog("com.ombrix.tessarinemount.guard", "notice-delivery", LogLevel::notice, line);
}

// The handed-over descriptor is an empty regular exFAT file with one link,
// and the claimed path names it.
bool isEmptyExFATFileAt(int fd, const std::string& path, struct stat& file) {
    const std::optional<int> mount = claimedFileMountID(fd);
    if (!mount || !claimedFileMountTrusted(*mount)) return false;
    std::string type;
    if (fileSystemTypeName(fd, type) != 0 || type != "exfat") return false;
    if (::fstat(fd, &file) != 0 || file.st_size != 0 || !S_ISREG(file.st_mode) || file.st_nlink != 1) return false;
    const auto named = claimedPathStatus(path, *mount);
    return named && named->file.st_dev == file.st_dev && named->file.st_ino == file.st_ino;
}

}  // namespace

bool StorageGuardControlServer::creationPeerMatches(const StorageGuardControlEndpoint& endpoint,
                                                    std::span<const uint8_t> token) const {
    return authority_.peerMatches && authority_.peerMatches(endpoint.peer, token, clientBinaries_);
}

// Each lookup repeats the checks: the connection, the service and the file
// may all have changed while the kernel's report was awaited.
void StorageGuardControlServer::handleClaimCreatedStorage(const std::shared_ptr<StorageGuardControlEndpoint>& endpoint,
                                                          const std::shared_ptr<ControlConnection>& connection,
                                                          const ControlRequest& request, int attempt) {
    if (attempt == 0) {
        if (pendingCreationClaims_.size() >= kMaximumCreationClaims || pendingCreationClaims_.contains(endpoint->id))
            return sendOperationReply(*connection, request.id,
                                      StorageGuardCreationClaimReply{state_.instance, std::nullopt});
        pendingCreationClaims_.insert(endpoint->id);
    }
    const auto claim = decodeOperationRecord<StorageGuardCreationClaimRequest>(request.data);
    const StorageGuardStatus status = statusFor(endpoint->peer.uid);
    if (!claim || claim->instance != state_.instance || !status.openStorageProtectionReady() ||
        !status.exfatCreationOwnershipSupported || !endpoint->live ||
        creationClaims_.size() >= kMaximumCreationClaims ||
        creationClaimsOf(endpoint->peer.uid) >= kMaximumCreationClaimsPerUser ||
        !operationHooks_.prepareOwnedCreation || !creationPeerMatches(*endpoint, claim->peerAuditToken))
        return refuseCreationClaim(*endpoint, *connection, request.id, "contextOrPeer");
    struct stat file {};
    if (!request.descriptor || !isEmptyExFATFileAt(request.descriptor->fd(), claim->path, file))
        return refuseCreationClaim(*endpoint, *connection, request.id, "emptyExFATDescriptor");

    creationReceipts_.prune(now());
    for (auto& receipt : creationReceipts_.entries) {
        if (receipt.consumed || receipt.peer != claim->peerAuditToken || receipt.path != claim->path ||
            receipt.node.device != uint64_t(file.st_dev) || receipt.node.inode != uint64_t(file.st_ino))
            continue;
        receipt.consumed = true;
        const Uuid id = randomUuid();
        creationClaims_[id] = {endpoint->id, endpoint->peer.uid, claim->peerAuditToken, claim->path,
                               request.descriptor};
        pendingCreationClaims_.erase(endpoint->id);
        creationLog("Creation ownership claimed from kernel receipt and retained descriptor");
        return sendOperationReply(*connection, request.id, StorageGuardCreationClaimReply{state_.instance, id});
    }
    if (attempt >= kLastReceiptLookup)
        return refuseCreationClaim(*endpoint, *connection, request.id, "kernelCreateReceipt");
    // The connection is read on while the claim waits, so that a further
    // claim gets its refusal at once; only one claim of a connection waits.
    if (attempt == 0) connection->setAside(request.id);
    worker_.postAfter(kReceiptLookupInterval, [this, endpoint, connection, request, attempt] {
        handleClaimCreatedStorage(endpoint, connection, request, attempt + 1);
    });
}

void StorageGuardControlServer::refuseCreationClaim(StorageGuardControlEndpoint& endpoint,
                                                    ControlConnection& connection, uint64_t id, const char* reason) {
    pendingCreationClaims_.erase(endpoint.id);
    creationLog(std::string("Creation ownership refused reason=") + reason);
    sendOperationReply(connection, id, StorageGuardCreationClaimReply{state_.instance, std::nullopt});
}

// A claim yields at most one cleanup: it is gone once the runtime is asked,
// whatever the runtime answers. A refusal before that keeps it.
void StorageGuardControlServer::handlePrepareCreationCleanup(
    const std::shared_ptr<StorageGuardControlEndpoint>& endpoint, const std::vector<uint8_t>& data,
    OperationReply reply) {
    const auto end = decodeOperationRecord<StorageGuardOperationEnd>(data);
    if (!end || end->instance != state_.instance || !endpoint->live ||
        !statusFor(endpoint->peer.uid).openStorageProtectionReady())
        return reply(StorageGuardOperationReply::refusal(state_.instance));
    const auto found = creationClaims_.find(end->id);
    if (found == creationClaims_.end() || found->second.owner != endpoint->id || !operationHooks_.prepareOwnedCreation)
        return reply(StorageGuardOperationReply::refusal(state_.instance));
    const CreationClaim& claim = found->second;
    const int fd = claim.file->fd();
    struct stat file {};
    const std::optional<int> mount = claimedFileMountID(fd);
    if (!mount || !claimedFileMountTrusted(*mount) || ::fstat(fd, &file) != 0)
        return reply(StorageGuardOperationReply::refusal(state_.instance));
    const auto named = claimedPathStatus(claim.path, *mount);
    if (!named || named->file.st_dev != file.st_dev || named->file.st_ino != file.st_ino)
        return reply(StorageGuardOperationReply::refusal(state_.instance));

    StorageGuardOperationSpec spec;
    spec.action = StorageGuardOperationSpec::Action::delete_;
    spec.sourcePath = claim.path;
    spec.source = claimedNodeOf(file, fd);
    spec.sourceParent = claimedNodeOf(named->parent);
    const CreationClaim taken = std::move(found->second);
    creationClaims_.erase(found);
    operationHooks_.prepareOwnedCreation(
        spec, endpoint->id, taken.peer, state_.instance, [endpoint] { return endpoint->live.load(); },
        std::move(reply));
}

// Readiness and the connection's state play no part: letting go is always safe.
void StorageGuardControlServer::handleReleaseCreatedStorage(StorageGuardControlEndpoint& endpoint,
                                                            const std::shared_ptr<ControlConnection>& connection,
                                                            const ControlRequest& request) {
    const auto end = decodeOperationRecord<StorageGuardOperationEnd>(request.data);
    const auto found = end && end->instance == state_.instance ? creationClaims_.find(end->id) : creationClaims_.end();
    if (found == creationClaims_.end() || found->second.owner != endpoint.id)
        return sendOperationReply(*connection, request.id, StorageGuardOperationReply::refusal(state_.instance));
    creationClaims_.erase(found);
    creationLog("Creation ownership revoked after publication");
    sendOperationReply(*connection, request.id, StorageGuardOperationReply{state_.instance, std::nullopt, true, false});
}

// The cleanup itself, with its reply looked at before it goes out: the first
// permit of a connection is recorded, and in reply-loss mode withheld.
void StorageGuardControlServer::handleDiagnosticCreationCleanup(
    const std::shared_ptr<StorageGuardControlEndpoint>& endpoint, const std::shared_ptr<ControlConnection>& connection,
    const ControlRequest& request) {
    const auto end = decodeOperationRecord<StorageGuardOperationEnd>(request.data);
    if (!end || end->instance != state_.instance || !endpoint->live || !state_.exfatCleanupDiagnosticsSupported ||
        state_.desiredEnabled != true || state_.appliedEnabled != true)
        return sendOperationReply(*connection, request.id, StorageGuardOperationReply::refusal(state_.instance));
    auto pending = std::make_shared<PendingOperationReply<StorageGuardOperationReply>>(connection, request.id);
    const bool discard = request.flag;
    const Uuid claim = end->id;
    worker_.async([this, endpoint, data = request.data, pending, discard, claim] {
        handlePrepareCreationCleanup(
            endpoint, data,
            [presence = presence_, endpoint, pending, discard, claim](StorageGuardOperationReply reply) {
                std::lock_guard guard(presence->lock);
                if (!presence->server) return;
                StorageGuardControlServer* server = presence->server;
                server->worker_.async([server, endpoint, pending, discard, claim, reply] {
                    server->finishDiagnosticCleanupReply(*endpoint, claim, discard, reply, pending);
                });
            });
    });
}

void StorageGuardControlServer::finishDiagnosticCleanupReply(
    StorageGuardControlEndpoint& endpoint, const Uuid& claim, bool discardFirstReply,
    const StorageGuardOperationReply& reply,
    const std::shared_ptr<PendingOperationReply<StorageGuardOperationReply>>& pending) {
    const bool issued = endpoint.live && reply.instance == state_.instance && reply.accepted && reply.permit &&
                        reply.permit->instance == state_.instance && now() < reply.permit->expires;
    if (!issued || !endpoint.creationReplies.arm(claim, discardFirstReply)) return pending->send(reply);
    creationLog("Diagnostic creation-cleanup permit issued; one reply discarded");
    // The reply is let go unsent once the client has surely given up on it.
    worker_.postAfter(kWithheldReplyLifetime, [pending] { pending->withhold(); });
}

void StorageGuardControlServer::handleFetchCreationCleanupReceipt(StorageGuardControlEndpoint& endpoint,
                                                                  const std::shared_ptr<ControlConnection>& connection,
                                                                  const ControlRequest& request) {
    const auto end = decodeOperationRecord<StorageGuardOperationEnd>(request.data);
    if (!end || end->instance != state_.instance || !endpoint.live || !state_.exfatCleanupDiagnosticsSupported)
        return sendOperationReply(*connection, request.id,
                                  StorageGuardCleanupDiagnosticReceipt{state_.instance, std::nullopt, false, false});
    sendOperationReply(*connection, request.id, endpoint.creationReplies.receiptFor(state_.instance, end->id));
}

size_t StorageGuardControlServer::creationClaimsOf(uint32_t uid) const {
    return size_t(std::count_if(creationClaims_.begin(), creationClaims_.end(),
                                [uid](const auto& item) { return item.second.uid == uid; }));
}

// The claims' descriptors close with them.
void StorageGuardControlServer::endCreationClaims(const Uuid& owner) {
    std::erase_if(creationClaims_, [&](const auto& item) { return item.second.owner == owner; });
    pendingCreationClaims_.erase(owner);
}

}  // namespace tessarine
