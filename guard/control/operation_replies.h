#pragma once

// The request and reply rules of the requests that the runtime or a claim
// answers: decoded within 8192 bytes, replied once.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "guard/protocol/guard_json.h"
#include "platform/ipc/seqpacket_channel.h"

namespace tessarine {

inline constexpr size_t kLargestOperationPayload = 8192;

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

// The one reply of a request handed on; a request dropped unanswered closes
// the connection rather than leave it waiting.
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
    // Lets the request go without a reply; the connection reads on.
    void withhold() {
        if (!sent_.exchange(true)) connection_->leaveUnanswered();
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

}  // namespace tessarine
