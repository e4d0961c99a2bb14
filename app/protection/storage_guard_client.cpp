#include "app/protection/storage_guard_client.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>

#include "guard/protocol/control_records.h"
#include "guard/protocol/guard_json.h"
#include "platform/dispatch/clock_deadline.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/files/own_executable.h"
#include "platform/files/path_names.h"
#include "platform/ipc/peer_process.h"
#include "platform/ipc/seqpacket_channel.h"
#include "platform/log/unified_log.h"

namespace tessarine {
namespace {

using Wait = ControlClientChannel::Wait;
constexpr size_t kMaximumReply = 8192;

struct InstanceOnly {
    Uuid instance;
};
void decodeJSON(const nlohmann::json& object, InstanceOnly& record) {
    record.instance = guardjson::uuidField(object, "instance");
}

// Reads with `read(pollMilliseconds, wakeDescriptor)` until something comes
// or the deadline has passed on its clock.
template <class Read>
Wait waitUntil(ClockDeadline& deadline, Read read) {
    for (;;) {
        if (deadline.passed()) return Wait::timedOut;
        const Wait wait = read(deadline.pollMilliseconds(), deadline.wakeDescriptor());
        if (wait != Wait::timedOut && wait != Wait::woken) return wait;
    }
}

template <class Record>
std::optional<Record> decodeReply(const std::vector<uint8_t>& data) {
    if (data.empty() || data.size() > kMaximumReply) return std::nullopt;
    return decodeGuardRecord<Record>(data);
}

// The kernel vouches for the listener's uid; only root can place a socket in
// a root-owned folder. Root clients also see the binary the service runs and
// hold it to the expected one; others cannot read a root process's executable.
bool isExpectedService(const PeerCredentials& peer, const ExecutableIdentity& service) {
    if (peer.uid != 0) return false;
    switch (processRunsExecutable(peer.pid, service)) {
        case ExecutableMatch::matches:
            return true;
        case ExecutableMatch::unreadable:
            return ::geteuid() != 0;
        case ExecutableMatch::differs:
            break;
    }
    return false;
}

// An open, verified connection: the peer is root (and, where this client can
// see it, runs the expected binary), the socket lies in a root-owned folder,
// and the hello came.
class GuardConnection {
public:
    std::optional<StorageGuardClientFailure> open(const StorageGuardClientEndpoint& endpoint, ClockDeadline& deadline) {
        if (!isRootControlledDirectory(parentDirectory(endpoint.socketPath)))
            return StorageGuardClientFailure::unavailable;
        const auto service = rootControlledBinary(endpoint.serviceExecutable);
        if (!service || channel_.connect(endpoint.socketPath) != 0) return StorageGuardClientFailure::unavailable;
        if (!isExpectedService(channel_.peer(), *service)) return StorageGuardClientFailure::unavailable;
        // The hello is part of setting up the connection, which the first time-out covers.
        ControlHello hello;
        switch (waitUntil(deadline, [&](int wait, int wake) { return channel_.readHello(wait, hello, wake); })) {
            case Wait::reply:
                selectors_ = std::move(hello.selectors);
                return std::nullopt;
            case Wait::timedOut:
                return StorageGuardClientFailure::timedOut;
            case Wait::ended:
            case Wait::malformed:
            case Wait::woken:
                break;
        }
        return StorageGuardClientFailure::unavailable;
    }

    // The reply's bytes; a selector the service does not answer sends
    // nothing and waits out the time.
    StorageGuardClientResult<std::vector<uint8_t>> roundTrip(ControlRequest request, ClockDeadline& deadline) {
        request.id = ++lastID_;
        const bool answered = std::find(selectors_.begin(), selectors_.end(), request.selector) != selectors_.end();
        if (answered && !channel_.send(request)) return StorageGuardClientFailure::unavailable;
        for (;;) {
            ControlReply reply;
            switch (waitUntil(deadline, [&](int wait, int wake) { return channel_.readReply(wait, reply, wake); })) {
                case Wait::reply:
                    if (reply.id != request.id) continue;
                    if (reply.data.size() > kMaximumReply) return StorageGuardClientFailure::invalidReply;
                    return std::move(reply.data);
                case Wait::timedOut:
                    return StorageGuardClientFailure::timedOut;
                case Wait::ended:
                case Wait::malformed:
                case Wait::woken:
                    return StorageGuardClientFailure::unavailable;
            }
        }
    }

private:
    ControlClientChannel channel_;
    std::vector<std::string> selectors_;
    uint64_t lastID_ = 0;
};

StorageGuardClientResult<StorageGuardStatus> fetchStatusOn(GuardConnection& connection, ClockDeadline& deadline) {
    auto data = connection.roundTrip({0, "fetchStatusWithReply:", {}, std::nullopt, false}, deadline);
    if (auto* failure = std::get_if<StorageGuardClientFailure>(&data)) return *failure;
    auto status = decodeReply<StorageGuardStatus>(std::get<std::vector<uint8_t>>(data));
    if (!status) return StorageGuardClientFailure::invalidReply;
    return *status;
}

// Each transaction runs alone on a serial queue of its kind. A finished
// transaction's queue waits idle for the next one: on a busy machine starting
// a thread took longer than the whole exchange.
class TransactionQueues {
public:
    explicit TransactionQueues(const char* label) : label_(label) {}

    void run(std::function<void()> work) {
        std::shared_ptr<SerialQueue> queue;
        {
            std::lock_guard guard(lock_);
            if (!idle_.empty()) {
                queue = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        if (!queue) queue = std::make_shared<SerialQueue>(label_);
        auto& target = *queue;
        target.async([this, queue = std::move(queue), work = std::move(work)]() mutable {
            work();
            finished(std::move(queue));
        });
    }

private:
    static constexpr size_t kKeptIdle = 4;

    void finished(std::shared_ptr<SerialQueue> queue) {
        std::lock_guard guard(lock_);
        if (idle_.size() < kKeptIdle) return idle_.push_back(std::move(queue));
        // The queue cannot join itself: the last reference goes to the utility queue.
        utilityQueue().async([queue = std::move(queue)] {});
    }

    const char* label_;
    std::mutex lock_;
    std::vector<std::shared_ptr<SerialQueue>> idle_;
};

// Never destroyed, like the utility queue: a transaction may still finish while the process exits.
TransactionQueues& controlQueues() {
    static auto* const queues = new TransactionQueues("com.ombrix.tessarinemount.guard.client");
    return *queues;
}

TransactionQueues& dataQueues() {
    static auto* const queues = new TransactionQueues("com.ombrix.tessarinemount.guard.metadata-client");
    return *queues;
}

// The transactions' work; each connection is closed before its result is delivered.
StorageGuardClientResult<StorageGuardStatus> statusTransaction(const StorageGuardClientEndpoint& endpoint) {
    ClockDeadline deadline(endpoint.clock, endpoint.firstReplyTimeout);
    GuardConnection connection;
    if (auto failure = connection.open(endpoint, deadline)) return *failure;
    return fetchStatusOn(connection, deadline);
}

void logControl(LogLevel level, const std::string& message) {
    unifiedLog(kGuardControlClientSubsystem, kGuardControlClientCategory, level, message);
}

const char* flagText(bool value) { return value ? "true" : "false"; }

// The preference change after the status: approval, challenge, change. Each
// stage has its own time-out, armed when the stage begins; the approval has
// none, as the administrator may take as long as needed.
StorageGuardClientResult<StorageGuardStatus> changeStages(const StorageGuardClientEndpoint& endpoint,
                                                          GuardConnection& connection, const StorageGuardStatus& status,
                                                          bool desired,
                                                          std::unique_ptr<StorageGuardAuthorizationLease>& lease) {
    using Failure = StorageGuardClientFailure;
    if (!status.openStorageProtectionAlwaysOn) return Failure::unavailable;
    logControl(LogLevel::info, "Preference request started; revision=" + std::to_string(status.revision) +
                                   " enabled=" + flagText(desired));
    try {
        lease = endpoint.acquireRight(true, kModifyProtectionRight);
    } catch (Failure failure) {
        return failure;
    } catch (...) {
        return Failure::authorizationDenied;
    }
    if (!lease) return Failure::authorizationDenied;

    ClockDeadline challengeDeadline(endpoint.clock, endpoint.firstReplyTimeout);
    auto challengeData =
        connection.roundTrip({0, "issueChallengeWithReply:", {}, std::nullopt, false}, challengeDeadline);
    if (auto* failure = std::get_if<Failure>(&challengeData)) return *failure;
    const auto challenge = decodeReply<StorageGuardChallenge>(std::get<std::vector<uint8_t>>(challengeData));
    if (!challenge) return Failure::invalidReply;
    const bool instanceChanged = !(challenge->status.instance == status.instance);
    if (instanceChanged || challenge->status.revision != status.revision) {
        logControl(LogLevel::notice,
                   "Preference rejected after authorization; expectedRevision=" + std::to_string(status.revision) +
                       " actualRevision=" + std::to_string(challenge->status.revision) +
                       " instanceChanged=" + flagText(instanceChanged));
        return Failure::conflict;
    }

    ClockDeadline changeDeadline(endpoint.clock, endpoint.exchangeTimeout);
    const StorageGuardPreferenceRequest request{status.instance, status.revision, challenge->nonce, desired};
    auto replyData = connection.roundTrip(
        {0, "changePreference:authorization:withReply:", encodeGuardRecord(request), lease->externalForm(), false},
        changeDeadline);
    if (auto* failure = std::get_if<Failure>(&replyData)) return *failure;
    const auto reply = decodeReply<StorageGuardControlReply>(std::get<std::vector<uint8_t>>(replyData));
    if (!reply || !(reply->status.instance == status.instance)) return Failure::invalidReply;
    logControl(LogLevel::info, std::string("Preference reply; result=") + rawValue(reply->result) +
                                   " revision=" + std::to_string(reply->status.revision) +
                                   " readiness=" + rawValue(reply->status.readiness));
    switch (reply->result) {
        case StorageGuardControlResult::saved:
            return reply->status;
        case StorageGuardControlResult::conflict:
            return Failure::conflict;
        case StorageGuardControlResult::unauthorized:
        case StorageGuardControlResult::invalidRequest:
        case StorageGuardControlResult::persistenceFailed:
            break;
    }
    return Failure::unavailable;
}

StorageGuardClientResult<StorageGuardStatus> changeTransaction(const StorageGuardClientEndpoint& endpoint,
                                                               bool desired) {
    std::unique_ptr<StorageGuardAuthorizationLease> lease;
    auto result = [&]() -> StorageGuardClientResult<StorageGuardStatus> {
        ClockDeadline deadline(endpoint.clock, endpoint.firstReplyTimeout);
        GuardConnection connection;
        if (auto failure = connection.open(endpoint, deadline)) return *failure;
        auto status = fetchStatusOn(connection, deadline);
        if (auto* failure = std::get_if<StorageGuardClientFailure>(&status)) return *failure;
        return changeStages(endpoint, connection, std::get<StorageGuardStatus>(status), desired, lease);
    }();
    if (auto* failure = std::get_if<StorageGuardClientFailure>(&result))
        logControl(LogLevel::notice, std::string("Preference request failed; reason=") + caseName(*failure));
    // The approval ends with the transaction, whatever the result.
    if (lease) lease->free();
    return result;
}

StorageGuardClientResult<std::vector<uint8_t>> dataTransaction(const StorageGuardClientEndpoint& endpoint,
                                                               ControlRequest request) {
    // One time-out covers the whole exchange.
    ClockDeadline deadline(endpoint.clock, endpoint.exchangeTimeout);
    GuardConnection connection;
    if (auto failure = connection.open(endpoint, deadline)) return *failure;
    auto status = fetchStatusOn(connection, deadline);
    if (auto* failure = std::get_if<StorageGuardClientFailure>(&status)) return *failure;
    auto data = connection.roundTrip(std::move(request), deadline);
    if (auto* failure = std::get_if<StorageGuardClientFailure>(&data)) return *failure;
    const auto named = decodeReply<InstanceOnly>(std::get<std::vector<uint8_t>>(data));
    if (!named || !(named->instance == std::get<StorageGuardStatus>(status).instance))
        return StorageGuardClientFailure::invalidReply;
    return data;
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
    // The service installed beside this program, else the system's.
    if (const char* exe = std::getenv("TESSARINE_GUARD_EXE"); exe && *exe)
        endpoint.serviceExecutable = exe;
    else if (auto beside = besideOwnExecutable("tessarine-guard"))
        endpoint.serviceExecutable = *beside;
    return endpoint;
}

void StorageGuardControlTransaction::start(const StorageGuardClientEndpoint& endpoint, std::optional<bool> desired,
                                           Completion completion) {
    controlQueues().run([endpoint, desired, completion = std::move(completion)] {
        completion(desired ? changeTransaction(endpoint, *desired) : statusTransaction(endpoint));
    });
}

void StorageGuardDataTransaction::exchange(const StorageGuardClientEndpoint& endpoint, ControlRequest request,
                                           Completion completion) {
    dataQueues().run([endpoint, request = std::move(request), completion = std::move(completion)]() mutable {
        completion(dataTransaction(endpoint, std::move(request)));
    });
}

std::optional<ForeignStorageGuard> foreignStorageGuard(const StorageGuardClientEndpoint& endpoint) {
    // An executable that is not root's own is a fault of the installation, not of the peer.
    const auto service = rootControlledBinary(endpoint.serviceExecutable);
    if (!service) return std::nullopt;
    ControlClientChannel channel;
    if (channel.connect(endpoint.socketPath) != 0) return std::nullopt;
    const PeerCredentials peer = channel.peer();
    if (isExpectedService(peer, *service)) return std::nullopt;
    std::error_code unseen;
    const auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(peer.pid) + "/exe", unseen);
    return ForeignStorageGuard{peer.pid, peer.uid, unseen ? std::string() : executable.string()};
}

std::string foreignStorageGuardText(const ForeignStorageGuard& service, const StorageGuardClientEndpoint& endpoint) {
    const std::string pid = std::to_string(service.pid);
    std::string process = "process " + pid;
    if (!service.executable.empty()) process += " (" + service.executable + ")";
    std::string text;
    if (service.uid != 0) {
        text = "The socket " + endpoint.socketPath + " is served by " + process + " of user " +
               std::to_string(service.uid) +
               ", not by the protection service, which runs as root. Stop it with \u201Ckill " + pid + "\u201D";
    } else {
        text = "The protection service at " + endpoint.socketPath + " is " + process + ", not this build\u2019s " +
               endpoint.serviceExecutable +
               ": a protection service accepts only its own build\u2019s tessarine-mount. Stop it with \u201Ckill " +
               pid + "\u201D (or \u201Csystemctl stop tessarine-guard\u201D when systemd started it)";
    }
    return text +
           ", or run this build\u2019s service beside it with TESSARINE_GUARD_SOCKET and TESSARINE_GUARD_STATE_DIR "
           "naming a socket and a state folder of its own.";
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
