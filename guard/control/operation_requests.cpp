// The three requests of a managed file operation: checked here, decided by
// the runtime through the operation hooks.

#include "guard/control/authorization_rights.h"
#include "guard/control/control_server.h"
#include "guard/protocol/guard_json.h"

namespace tessarine {
namespace {

constexpr size_t kLargestOperationPayload = 8192;

template <class Record>
std::optional<Record> decodeOperationRecord(const std::vector<uint8_t>& payload) {
    if (payload.empty() || payload.size() > kLargestOperationPayload) return std::nullopt;
    return decodeGuardRecord<Record>(payload);
}

template <class Record>
void sendOperationReply(ControlConnection& connection, uint64_t id, const Record& record) {
    std::vector<uint8_t> bytes;
    try {
        bytes = encodeGuardRecord(record);
    } catch (...) {
        bytes.clear();
    }
    connection.reply(id, std::move(bytes));
}

// The one reply of a request handed to the runtime; a request the runtime
// drops unanswered closes the connection rather than leave it waiting.
template <class Record>
class PendingOperationReply {
public:
    PendingOperationReply(std::shared_ptr<ControlConnection> connection, uint64_t id)
        : connection_(std::move(connection)), id_(id) {}
    ~PendingOperationReply() {
        if (!sent_.exchange(true)) connection_->close();
    }
    PendingOperationReply(const PendingOperationReply&) = delete;
    PendingOperationReply& operator=(const PendingOperationReply&) = delete;
    void send(const Record& record) {
        if (!sent_.exchange(true)) sendOperationReply(*connection_, id_, record);
    }

private:
    std::shared_ptr<ControlConnection> connection_;
    uint64_t id_;
    std::atomic<bool> sent_{false};
};

template <class Record>
std::function<void(Record)> replyOnce(const std::shared_ptr<ControlConnection>& connection, uint64_t id) {
    auto pending = std::make_shared<PendingOperationReply<Record>>(connection, id);
    return [pending](Record record) { pending->send(record); };
}

}  // namespace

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
    operationHooks_.prepareOperation(
        *prepare, endpoint->id, endpoint->peer,
        [peer = endpoint->peer, binaries = clientBinaries_,
         matches = authority_.peerMatches](std::span<const uint8_t> token) { return matches(peer, token, binaries); },
        state_.instance, [endpoint] { return endpoint->live.load(); },
        replyOnce<StorageGuardOperationReply>(connection, request.id));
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
