#pragma once

// The self-checks' transport: one connection kept for a whole sequence of
// calls, since the service's per-connection state (its challenge, its
// withheld diagnostic reply, its permits) is what they probe. Each call
// sends one request and takes the first of reply, failure or time-out.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/protection/storage_guard_authorization.h"
#include "app/protection/storage_guard_connection.h"
#include "guard/protocol/control_records.h"
#include "guard/protocol/diagnostic_records.h"
#include "guard/protocol/operation_records.h"
#include "platform/dispatch/serial_queue.h"

namespace tessarine {

using StorageGuardSecurityDelivery = StorageGuardClientResult<std::vector<uint8_t>>;

// Hands the first of several deliveries (reply, failure, time-out) to its
// callback, outside the lock; every later one finds none and does nothing.
class StorageGuardSecurityReplyGate {
public:
    using Callback = std::function<void(StorageGuardSecurityDelivery)>;
    explicit StorageGuardSecurityReplyGate(Callback callback) : callback_(std::move(callback)) {}
    void deliver(StorageGuardSecurityDelivery result);

private:
    std::mutex lock_;
    Callback callback_;
};

// The requests a self-check sends, with what each carries.
struct StorageGuardSecurityCall {
    enum class Kind {
        status,
        challenge,
        preferenceChange,
        diagnosticStatus,
        prepareOperation,
        endOperation,
        inspectOperation
    };
    Kind kind = Kind::status;
    std::vector<uint8_t> data;
    StorageGuardAuthorizationBody authorization;
    // Diagnostic status: withhold the first reply.
    bool flag = false;
};
const char* selectorOf(StorageGuardSecurityCall::Kind kind) noexcept;

// The calls a self-check runner makes, so that it can be given a session or
// a substitute.
class StorageGuardSecurityTransport {
public:
    using Timeout = std::chrono::nanoseconds;
    virtual ~StorageGuardSecurityTransport() = default;
    virtual StorageGuardClientResult<StorageGuardStatus> status(Timeout timeout) = 0;
    virtual StorageGuardClientResult<StorageGuardChallenge> challenge(Timeout timeout) = 0;
    virtual StorageGuardClientResult<StorageGuardControlReply> changePreference(
        std::vector<uint8_t> request, StorageGuardAuthorizationBody authorization, Timeout timeout) = 0;
    // Ends the connection: every later call is `unavailable`.
    virtual void invalidate() = 0;
};

class StorageGuardManagedSecurityTransport : public virtual StorageGuardSecurityTransport {
public:
    virtual StorageGuardClientResult<StorageGuardOperationReply> prepareOperation(
        std::vector<uint8_t> request, StorageGuardAuthorizationBody authorization, Timeout timeout) = 0;
    virtual StorageGuardClientResult<StorageGuardOperationReply> endOperation(std::vector<uint8_t> request,
                                                                              Timeout timeout) = 0;
    virtual StorageGuardClientResult<StorageGuardOperationInspection> inspectOperation(std::vector<uint8_t> spec,
                                                                                       Timeout timeout) = 0;
};

class StorageGuardDiagnosticTransport : public virtual StorageGuardSecurityTransport {
public:
    virtual StorageGuardClientResult<StorageGuardDiagnosticStatus> diagnosticStatus(bool withholdFirstReply,
                                                                                    Timeout timeout) = 0;
};

// One verified connection for the life of a self-check sequence. A broken
// connection shows as `unavailable` in the next call; nothing is retried, and
// no reply's instance or revision is checked: that is the runner's business.
class StorageGuardSecuritySession final : public StorageGuardManagedSecurityTransport,
                                          public StorageGuardDiagnosticTransport {
public:
    static StorageGuardClientResult<std::shared_ptr<StorageGuardSecuritySession>> connect(
        const StorageGuardClientEndpoint& endpoint);
    ~StorageGuardSecuritySession() override;

    // Sends the call and arranges that `resume` runs exactly once: with the
    // reply's bytes, `unavailable` when the connection failed, or `timedOut`
    // when `timeout` passed first on the endpoint's clock. A selector the
    // service does not answer is not sent and times out.
    void startGatedCall(StorageGuardSecurityCall call, Timeout timeout, StorageGuardSecurityReplyGate::Callback resume);
    // Blocks until the call resumes; the reply decoded as `Record`
    // (`invalidReply` when empty, over 8192 bytes or not the record).
    template <class Record>
    StorageGuardClientResult<Record> call(StorageGuardSecurityCall request, Timeout timeout) {
        std::promise<StorageGuardSecurityDelivery> resumed;
        auto result = resumed.get_future();
        startGatedCall(std::move(request), timeout,
                       [resumed = std::make_shared<std::promise<StorageGuardSecurityDelivery>>(std::move(resumed))](
                           StorageGuardSecurityDelivery delivered) { resumed->set_value(std::move(delivered)); });
        StorageGuardSecurityDelivery delivered = result.get();
        if (auto* failure = std::get_if<StorageGuardClientFailure>(&delivered)) return *failure;
        auto record = decodeStorageGuardReply<Record>(std::get<std::vector<uint8_t>>(delivered));
        if (!record) return StorageGuardClientFailure::invalidReply;
        return std::move(*record);
    }
    void invalidate() override;

    StorageGuardClientResult<StorageGuardStatus> status(Timeout timeout) override;
    StorageGuardClientResult<StorageGuardChallenge> challenge(Timeout timeout) override;
    StorageGuardClientResult<StorageGuardControlReply> changePreference(std::vector<uint8_t> request,
                                                                        StorageGuardAuthorizationBody authorization,
                                                                        Timeout timeout) override;
    StorageGuardClientResult<StorageGuardOperationReply> prepareOperation(std::vector<uint8_t> request,
                                                                          StorageGuardAuthorizationBody authorization,
                                                                          Timeout timeout) override;
    StorageGuardClientResult<StorageGuardOperationReply> endOperation(std::vector<uint8_t> request,
                                                                      Timeout timeout) override;
    StorageGuardClientResult<StorageGuardOperationInspection> inspectOperation(std::vector<uint8_t> spec,
                                                                               Timeout timeout) override;
    StorageGuardClientResult<StorageGuardDiagnosticStatus> diagnosticStatus(bool withholdFirstReply,
                                                                            Timeout timeout) override;

private:
    explicit StorageGuardSecuritySession(std::shared_ptr<MonotonicClock> clock);

    // Read on the queue of replies: sends a status request when nothing has
    // been sent for a keep-alive interval.
    void keepAlive();

    std::shared_ptr<MonotonicClock> clock_;
    // Calls are sent and read one after another on this queue; the time-outs
    // run on their own, so that a call waiting for its reply cannot hold one
    // back.
    SerialQueue replies_;
    SerialQueue timeouts_;
    std::mutex lock_;
    std::unique_ptr<StorageGuardConnection> connection_;
    // The service closes a connection that sends nothing for 30 s, while a
    // sequence may wait longer on one (a challenge's expiry): a session that
    // has sent nothing for the interval reads the status, looked at often
    // enough that no silence reaches 30 s. Touched on `replies_`.
    static constexpr std::chrono::seconds kKeepAliveInterval{15};
    static constexpr std::chrono::seconds kKeepAliveLook{5};
    std::chrono::nanoseconds lastSent_{0};
    std::atomic<bool> keepingAlive_{true};
    std::unique_ptr<DispatchTimer> keepAliveTimer_;
};

// The ways a self-check's preference request may be wrong on purpose.
enum class StorageGuardSecurityMutation { none, foreignInstance, wrongRevision };

// A preference change to on, for the status's instance and revision unless
// the mutation says otherwise; `conflict` unless the status is on and
// applied, connected and verified, with a revision below 2^64 - 1.
StorageGuardClientResult<std::vector<uint8_t>> makeSecurityCheckPreferenceRequest(
    const StorageGuardStatus& status, const Uuid& challenge, StorageGuardSecurityMutation mutation);

// Passes (none) only for a plain refusal of the expected instance: not
// accepted, no permit, not consumed; `invalidReply` otherwise.
std::optional<StorageGuardClientFailure> expectRefusedOperationReply(const std::vector<uint8_t>& reply,
                                                                     const Uuid& instance);

}  // namespace tessarine
