#pragma once

// The connection every exchange with the protection service runs on, and
// the queues its transactions run on.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/protection/storage_guard_client.h"
#include "guard/protocol/guard_json.h"
#include "platform/dispatch/clock_deadline.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/files/own_executable.h"
#include "platform/ipc/peer_process.h"
#include "platform/ipc/seqpacket_channel.h"

namespace tessarine {

inline constexpr size_t kLargestStorageGuardReply = 8192;

// A reply as `Record`: none for an empty reply, one over 8192 bytes or one
// that is not the record.
template <class Record>
std::optional<Record> decodeStorageGuardReply(const std::vector<uint8_t>& data) {
    if (data.empty() || data.size() > kLargestStorageGuardReply) return std::nullopt;
    return decodeGuardRecord<Record>(data);
}

// The kernel vouches for the listener's uid; only root can place a socket in
// a root-owned folder. Root clients also see the binary the service runs and
// hold it to the expected one; others cannot read a root process's executable.
bool isExpectedStorageGuard(const PeerCredentials& peer, const ExecutableIdentity& service);

// An open, verified connection: the peer is root (and, where this client can
// see it, runs the expected binary), the socket lies in a root-owned folder,
// and the hello came.
class StorageGuardConnection {
public:
    std::optional<StorageGuardClientFailure> open(const StorageGuardClientEndpoint& endpoint, ClockDeadline& deadline);
    // The reply's bytes; a selector the service does not answer sends
    // nothing and waits out the time.
    StorageGuardClientResult<std::vector<uint8_t>> roundTrip(ControlRequest request, ClockDeadline& deadline);

private:
    ControlClientChannel channel_;
    std::vector<std::string> selectors_;
    uint64_t lastID_ = 0;
};

StorageGuardClientResult<StorageGuardStatus> fetchStatusOn(StorageGuardConnection& connection, ClockDeadline& deadline);

// Each transaction runs alone on a serial queue of its kind. A finished
// transaction's queue waits idle for the next one: on a busy machine starting
// a thread took longer than the whole exchange.
class StorageGuardTransactionQueues {
public:
    explicit StorageGuardTransactionQueues(const char* label) : label_(label) {}
    void run(std::function<void()> work);

private:
    static constexpr size_t kKeptIdle = 4;
    void finished(std::shared_ptr<SerialQueue> queue);

    const char* label_;
    std::mutex lock_;
    std::vector<std::shared_ptr<SerialQueue>> idle_;
};

}  // namespace tessarine
