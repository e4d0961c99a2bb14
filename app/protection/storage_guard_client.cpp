#include "app/protection/storage_guard_client.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

#include "guard/protocol/guard_json.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/files/path_names.h"
#include "platform/ipc/peer_process.h"
#include "platform/ipc/seqpacket_channel.h"

namespace tessarine {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaximumReply = 8192;

struct InstanceOnly {
    Uuid instance;
};
void decodeJSON(const nlohmann::json& object, InstanceOnly& record) {
    record.instance = guardjson::uuidField(object, "instance");
}

int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(std::min<long long>(left, INT32_MAX)) : 0;
}

template <class Record>
std::optional<Record> decodeReply(const std::vector<uint8_t>& data) {
    if (data.empty() || data.size() > kMaximumReply) return std::nullopt;
    return decodeGuardRecord<Record>(data);
}

// An open, verified connection: the peer is root and runs the expected
// binary, the socket lies in a root-owned folder, and the hello came.
class GuardConnection {
public:
    std::optional<StorageGuardClientFailure> open(const StorageGuardClientEndpoint& endpoint,
                                                  Clock::time_point deadline) {
        if (!isRootControlledDirectory(parentDirectory(endpoint.socketPath)))
            return StorageGuardClientFailure::unavailable;
        const auto service = rootControlledBinary(endpoint.serviceExecutable);
        if (!service || channel_.connect(endpoint.socketPath) != 0) return StorageGuardClientFailure::unavailable;
        const auto& peer = channel_.peer();
        if (peer.uid != 0 || processExecutable(peer.pid) != service) return StorageGuardClientFailure::unavailable;
        auto hello = channel_.readHello(millisecondsUntil(deadline));
        if (!hello) return StorageGuardClientFailure::unavailable;
        selectors_ = std::move(hello->selectors);
        return std::nullopt;
    }

    // The reply's bytes; a selector the service does not answer sends
    // nothing and waits out the time.
    StorageGuardClientResult<std::vector<uint8_t>> roundTrip(ControlRequest request, Clock::time_point deadline) {
        request.id = ++lastID_;
        const bool answered = std::find(selectors_.begin(), selectors_.end(), request.selector) != selectors_.end();
        if (answered && !channel_.send(request)) return StorageGuardClientFailure::unavailable;
        for (;;) {
            ControlReply reply;
            switch (channel_.readReply(millisecondsUntil(deadline), reply)) {
                case ControlClientChannel::Wait::reply:
                    if (reply.id != request.id) continue;
                    if (reply.data.size() > kMaximumReply) return StorageGuardClientFailure::invalidReply;
                    return std::move(reply.data);
                case ControlClientChannel::Wait::timedOut:
                    return StorageGuardClientFailure::timedOut;
                case ControlClientChannel::Wait::ended:
                case ControlClientChannel::Wait::malformed:
                    return StorageGuardClientFailure::unavailable;
            }
        }
    }

private:
    ControlClientChannel channel_;
    std::vector<std::string> selectors_;
    uint64_t lastID_ = 0;
};

StorageGuardClientResult<StorageGuardStatus> fetchStatusOn(GuardConnection& connection, Clock::time_point deadline) {
    auto data = connection.roundTrip({0, "fetchStatusWithReply:", {}, std::nullopt, false}, deadline);
    if (auto* failure = std::get_if<StorageGuardClientFailure>(&data)) return *failure;
    auto status = decodeReply<StorageGuardStatus>(std::get<std::vector<uint8_t>>(data));
    if (!status) return StorageGuardClientFailure::invalidReply;
    return *status;
}

// Each transaction runs on a queue of its own, released once it has finished.
void runOnOwnQueue(const char* label, std::function<void()> work) {
    auto queue = std::make_shared<SerialQueue>(label);
    queue->async([queue, work = std::move(work)]() mutable {
        work();
        // The queue cannot join itself: the last reference goes to the utility queue.
        utilityQueue().async([queue = std::move(queue)] {});
    });
}

}  // namespace

const char* caseName(StorageGuardClientFailure failure) noexcept {
    switch (failure) {
        case StorageGuardClientFailure::unavailable:
            return "unavailable";
        case StorageGuardClientFailure::invalidReply:
            return "invalidReply";
        case StorageGuardClientFailure::authorizationDenied:
            return "authorizationDenied";
        case StorageGuardClientFailure::conflict:
            return "conflict";
        case StorageGuardClientFailure::timedOut:
            return "timedOut";
    }
    return "unavailable";
}

StorageGuardClientEndpoint StorageGuardClientEndpoint::fromEnvironment() {
    StorageGuardClientEndpoint endpoint;
    if (const char* socket = std::getenv("TESSARINE_GUARD_SOCKET"); socket && *socket) endpoint.socketPath = socket;
    if (const char* exe = std::getenv("TESSARINE_GUARD_EXE"); exe && *exe) endpoint.serviceExecutable = exe;
    return endpoint;
}

void StorageGuardControlTransaction::start(const StorageGuardClientEndpoint& endpoint, std::optional<bool> desired,
                                           Completion completion) {
    runOnOwnQueue("com.ombrix.tessarinemount.guard.client", [endpoint, desired, completion = std::move(completion)] {
        if (desired) return completion(StorageGuardClientFailure::unavailable);
        const auto deadline = Clock::now() + endpoint.firstReplyTimeout;
        GuardConnection connection;
        if (auto failure = connection.open(endpoint, deadline)) return completion(*failure);
        completion(fetchStatusOn(connection, deadline));
    });
}

void StorageGuardDataTransaction::exchange(const StorageGuardClientEndpoint& endpoint, ControlRequest request,
                                           Completion completion) {
    runOnOwnQueue("com.ombrix.tessarinemount.guard.metadata-client",
                  [endpoint, request = std::move(request), completion = std::move(completion)]() mutable {
                      // One time-out covers the whole exchange.
                      const auto deadline = Clock::now() + endpoint.exchangeTimeout;
                      GuardConnection connection;
                      if (auto failure = connection.open(endpoint, deadline)) return completion(*failure);
                      auto status = fetchStatusOn(connection, deadline);
                      if (auto* failure = std::get_if<StorageGuardClientFailure>(&status)) return completion(*failure);
                      auto data = connection.roundTrip(std::move(request), deadline);
                      if (auto* failure = std::get_if<StorageGuardClientFailure>(&data)) return completion(*failure);
                      auto& bytes = std::get<std::vector<uint8_t>>(data);
                      const auto named = decodeReply<InstanceOnly>(bytes);
                      if (!named || !(named->instance == std::get<StorageGuardStatus>(status).instance))
                          return completion(StorageGuardClientFailure::invalidReply);
                      completion(std::move(bytes));
                  });
}

StorageGuardClientResult<StorageGuardStatus> fetchStorageGuardStatus(const StorageGuardClientEndpoint& endpoint) {
    std::promise<StorageGuardClientResult<StorageGuardStatus>> result;
    StorageGuardControlTransaction::start(endpoint, std::nullopt, [&](auto answer) { result.set_value(answer); });
    return result.get_future().get();
}

StorageGuardClientResult<std::vector<uint8_t>> exchangeWithStorageGuard(const StorageGuardClientEndpoint& endpoint,
                                                                        ControlRequest request) {
    std::promise<StorageGuardClientResult<std::vector<uint8_t>>> result;
    StorageGuardDataTransaction::exchange(endpoint, std::move(request),
                                          [&](auto answer) { result.set_value(std::move(answer)); });
    return result.get_future().get();
}

}  // namespace tessarine
