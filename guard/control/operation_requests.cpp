// The three requests of a managed file operation: checked here, decided by
// the runtime through the operation hooks.

#include "guard/control/authorization_rights.h"
#include "guard/control/control_server.h"
#include "guard/control/operation_replies.h"

namespace tessarine {

// Readiness is the caller's: the directory index may still be awaiting its user.
void StorageGuardControlServer::handleInspectFileOperation(StorageGuardControlEndpoint& endpoint,
                                                           const std::shared_ptr<ControlConnection>& connection,
                                                           const ControlRequest& request) {
    const auto spec = decodeOperationRecord<StorageGuardOperationSpec>(request.data);
    if (!spec || !statusFor(endpoint.peer.uid).openStorageProtectionReady() || !operationHooks_.inspectOperation)
        return sendOperationReply(*connection, request.id, StorageGuardOperationInspection{state_.instance});
    operationHooks_.inspectOperation(*spec, state_.instance,
                                     replyOnce<StorageGuardOperationInspection>(connection, request.id));
}

// The order is fixed: the challenge is used up before anything else is
// looked at, so a request refused for any later reason needs a new one.
void StorageGuardControlServer::handlePrepareFileOperation(const std::shared_ptr<StorageGuardControlEndpoint>& endpoint,
                                                           const std::shared_ptr<ControlConnection>& connection,
                                                           const ControlRequest& request) {
    const auto refuse = [&] {
        sendOperationReply(*connection, request.id, StorageGuardOperationReply::refusal(state_.instance));
    };
    const auto prepare = decodeOperationRecord<StorageGuardOperationRequest>(request.data);
    if (!prepare || !endpoint->gate.consume(prepare->challenge, now())) return refuse();
    if (prepare->instance != state_.instance || prepare->expectedRevision != state_.revision) return refuse();
    const StorageGuardStatus status = statusFor(endpoint->peer.uid);
    if (!status.openStorageProtectionReady() || !status.managedFileOperationsSupported) return refuse();
    if (!endpoint->live || !prepare->operation.isValid() || !operationHooks_.prepareOperation) return refuse();
    // The form carries the client's CLOCK_MONOTONIC time, whatever clock the worker runs on.
    const StorageGuardAuthorizationPeer peer{endpoint->peer.uid, endpoint->peer.pid,
                                             endpoint->peer.startTicks.value_or(0)};
    if (!request.authorization || !endpoint->peer.startTicks ||
        !authority_.authorizes(*request.authorization, kPerformFileOperationRight, peer,
                               uint64_t(MonotonicClock::system()->now().count())))
        return refuse();
    // What may have changed while the administrator answered is looked at
    // again; a client that gave up meanwhile gets nothing prepared.
    whenApproved(kPerformFileOperationRight, peer,
                 [this, endpoint, connection, id = request.id, operation = *prepare](bool approved) {
                     const auto refused = [&] {
                         sendOperationReply(*connection, id, StorageGuardOperationReply::refusal(state_.instance));
                     };
                     if (connection->peerGone()) return;
                     if (!approved || !endpoint->live || operation.instance != state_.instance ||
                         operation.expectedRevision != state_.revision)
                         return refused();
                     const StorageGuardStatus status = statusFor(endpoint->peer.uid);
                     if (!status.openStorageProtectionReady() || !status.managedFileOperationsSupported)
                         return refused();
                     operationHooks_.prepareOperation(
                         operation, endpoint->id, endpoint->peer,
                         [peer = endpoint->peer, binaries = clientBinaries_, matches = authority_.peerMatches](
                             std::span<const uint8_t> token) { return matches(peer, token, binaries); },
                         state_.instance, [endpoint] { return endpoint->live.load(); },
                         replyOnce<StorageGuardOperationReply>(connection, id));
                 });
}

// Only the connection that holds the permit may have its call made, and only
// for the process behind it as it was when it connected.
void StorageGuardControlServer::handlePerformFileOperation(StorageGuardControlEndpoint& endpoint,
                                                           const std::shared_ptr<ControlConnection>& connection,
                                                           const ControlRequest& request) {
    const auto call = decodeOperationRecord<StorageGuardOperationCall>(request.data);
    if (!call || !operationHooks_.performOperation || !endpoint.peer.isCurrentProcess())
        return sendOperationReply(*connection, request.id, StorageGuardOperationCallReply{state_.instance, EPERM});
    operationHooks_.performOperation(*call, endpoint.id, endpoint.peer, state_.instance,
                                     replyOnce<StorageGuardOperationCallReply>(connection, request.id));
}

// Forwarded whatever its instance says: matching it is the runtime's.
void StorageGuardControlServer::handleEndFileOperation(StorageGuardControlEndpoint& endpoint,
                                                       const std::shared_ptr<ControlConnection>& connection,
                                                       const ControlRequest& request) {
    const auto end = decodeOperationRecord<StorageGuardOperationEnd>(request.data);
    if (!end || !operationHooks_.finishOperation)
        return sendOperationReply(*connection, request.id, StorageGuardOperationReply::refusal(state_.instance));
    operationHooks_.finishOperation(*end, endpoint.id, state_.instance,
                                    replyOnce<StorageGuardOperationReply>(connection, request.id));
}

}  // namespace tessarine
