/*
 * Carries self-check requests over one connection and turns each answer into a decoded record or a
 * failure. A public call fills a StorageGuardSecurityCall and blocks in the call template while
 * startGatedCall puts the round trip on replies_ and the time-out on timeouts_; both deliver to
 * one gate, where the first wins. connect sets connection_ and lastSent_ before it starts the
 * timer; from then on they are touched on replies_, which is what keeps them free of a lock. The
 * free functions at the end build a preference request and judge a refusal for the runners.
 */
#include "app/protection/storage_guard_security_session.h"

#include <algorithm>

#include "guard/protocol/guard_json.h"
#include "platform/dispatch/clock_deadline.h"

namespace tessarine {

void StorageGuardSecurityReplyGate::deliver(StorageGuardSecurityDelivery result) {
    // The callback is moved out under the lock and run after it, so a slow callback does not hold
    // up the losing delivery, and one that delivers again does not lock a mutex its own thread
    // holds.
    Callback callback;
    {
        std::lock_guard guard(lock_);
        callback = std::move(callback_);
        // A moved-from std::function is in an unspecified state; this null is what later
        // deliveries test.
        callback_ = nullptr;
    }
    if (callback) callback(std::move(result));
}

const char* selectorOf(StorageGuardSecurityCall::Kind kind) noexcept {
    using Kind = StorageGuardSecurityCall::Kind;
    switch (kind) {
        case Kind::status:
            return "fetchStatusWithReply:";
        case Kind::challenge:
            return "issueChallengeWithReply:";
        case Kind::preferenceChange:
            return "changePreference:authorization:withReply:";
        case Kind::diagnosticStatus:
            return "diagnosticStatusWithDiscardFirstReply:withReply:";
        case Kind::prepareOperation:
            return "prepareFileOperation:authorization:withReply:";
        case Kind::endOperation:
            return "endFileOperation:withReply:";
        case Kind::inspectOperation:
            return "inspectFileOperation:withReply:";
    }
    // Reached by a value outside the enumerators. With no default above, a compiler can warn when
    // a new kind has no case.
    return "";
}

StorageGuardSecuritySession::StorageGuardSecuritySession(std::shared_ptr<MonotonicClock> clock)
    : clock_(clock),
      replies_("com.ombrix.tessarinemount.guard-security-session", clock),
      timeouts_("com.ombrix.tessarinemount.guard-security-timeouts", clock) {}

// The connection goes on the queue that reads it, after any call in progress;
// a keep-alive already on its way finds nothing more to do.
StorageGuardSecuritySession::~StorageGuardSecuritySession() {
    // The order matters, since queued work holds a bare pointer to the session. The timer stops
    // first, draining timeouts_ lets a tick under way finish posting to replies_, and replies_ is
    // drained last, while the members that work uses still exist.
    keepingAlive_ = false;
    keepAliveTimer_.reset();
    timeouts_.drain();
    invalidate();
    replies_.drain();
}

StorageGuardClientResult<std::shared_ptr<StorageGuardSecuritySession>> StorageGuardSecuritySession::connect(
    const StorageGuardClientEndpoint& endpoint) {
    std::shared_ptr<StorageGuardSecuritySession> session(new StorageGuardSecuritySession(endpoint.clock));
    auto connection = std::make_unique<StorageGuardConnection>();
    ClockDeadline deadline(endpoint.clock, endpoint.firstReplyTimeout);
    if (const auto failure = connection->open(endpoint, deadline)) return *failure;
    session->connection_ = std::move(connection);
    // Opening counts as traffic, so the first keep-alive is due a full interval from here.
    session->lastSent_ = endpoint.clock->now();
    // A shared pointer in the timer's closure would keep the session alive through its own member.
    // The tick only hops to replies_, where connection_ and lastSent_ may be read.
    auto* owner = session.get();
    session->keepAliveTimer_ = session->timeouts_.scheduleRepeating(
        kKeepAliveLook, kKeepAliveLook, [owner] { owner->replies_.async([owner] { owner->keepAlive(); }); });
    return session;
}

void StorageGuardSecuritySession::keepAlive() {
    // With a look every 5 s and an interval of 15 s, a call sent at second 1 is 14 s old at second
    // 15 and is let be; at second 20 it is 19 s old and a status goes out.
    if (!keepingAlive_ || !connection_ || clock_->now() - lastSent_ < kKeepAliveInterval) return;
    // Set before the trip, so an attempt that fails also waits a full interval before the next.
    lastSent_ = clock_->now();
    ClockDeadline deadline(clock_, kKeepAliveInterval);
    // Only the exchange matters; a failure shows in the next call.
    connection_->roundTrip({0, selectorOf(StorageGuardSecurityCall::Kind::status), {}, std::nullopt, false}, deadline);
}

void StorageGuardSecuritySession::invalidate() {
    // Queued, not immediate: calls already on the queue still use the connection, and those posted
    // later find none.
    replies_.async([this] { connection_.reset(); });
}

void StorageGuardSecuritySession::startGatedCall(StorageGuardSecurityCall call, Timeout timeout,
                                                 StorageGuardSecurityReplyGate::Callback resume) {
    auto gate = std::make_shared<StorageGuardSecurityReplyGate>(std::move(resume));
    // The read of the reply ends at the same instant as the time-out, which
    // is never cancelled: once the call has resumed it finds the gate empty.
    const auto end = clock_->now() + timeout;
    // Armed before the work is queued, so it runs out even while the call waits behind another. It
    // holds the gate and not the session. The callback runs on whichever queue delivers first.
    timeouts_.postAfter(timeout, [gate] { gate->deliver(StorageGuardClientFailure::timedOut); });
    replies_.async([this, gate, end, call = std::move(call)] {
        if (!connection_) return gate->deliver(StorageGuardClientFailure::unavailable);
        // Made and ended within the work: a deadline watches the clock.
        ClockDeadline deadline(clock_, std::max(end - clock_->now(), std::chrono::nanoseconds(0)));
        lastSent_ = clock_->now();
        ControlRequest request{0, selectorOf(call.kind), call.data, call.authorization, call.flag};
        gate->deliver(connection_->roundTrip(std::move(request), deadline));
    });
}

StorageGuardClientResult<StorageGuardStatus> StorageGuardSecuritySession::status(Timeout timeout) {
    return call<StorageGuardStatus>({StorageGuardSecurityCall::Kind::status, {}, std::nullopt, false}, timeout);
}

StorageGuardClientResult<StorageGuardChallenge> StorageGuardSecuritySession::challenge(Timeout timeout) {
    return call<StorageGuardChallenge>({StorageGuardSecurityCall::Kind::challenge, {}, std::nullopt, false}, timeout);
}

StorageGuardClientResult<StorageGuardControlReply> StorageGuardSecuritySession::changePreference(
    std::vector<uint8_t> request, StorageGuardAuthorizationBody authorization, Timeout timeout) {
    return call<StorageGuardControlReply>(
        {StorageGuardSecurityCall::Kind::preferenceChange, std::move(request), authorization, false}, timeout);
}

StorageGuardClientResult<StorageGuardOperationReply> StorageGuardSecuritySession::prepareOperation(
    std::vector<uint8_t> request, StorageGuardAuthorizationBody authorization, Timeout timeout) {
    return call<StorageGuardOperationReply>(
        {StorageGuardSecurityCall::Kind::prepareOperation, std::move(request), authorization, false}, timeout);
}

StorageGuardClientResult<StorageGuardOperationReply> StorageGuardSecuritySession::endOperation(
    std::vector<uint8_t> request, Timeout timeout) {
    return call<StorageGuardOperationReply>(
        {StorageGuardSecurityCall::Kind::endOperation, std::move(request), std::nullopt, false}, timeout);
}

StorageGuardClientResult<StorageGuardOperationInspection> StorageGuardSecuritySession::inspectOperation(
    std::vector<uint8_t> spec, Timeout timeout) {
    return call<StorageGuardOperationInspection>(
        {StorageGuardSecurityCall::Kind::inspectOperation, std::move(spec), std::nullopt, false}, timeout);
}

StorageGuardClientResult<StorageGuardDiagnosticStatus> StorageGuardSecuritySession::diagnosticStatus(
    bool withholdFirstReply, Timeout timeout) {
    return call<StorageGuardDiagnosticStatus>(
        {StorageGuardSecurityCall::Kind::diagnosticStatus, {}, std::nullopt, withholdFirstReply}, timeout);
}

StorageGuardClientResult<std::vector<uint8_t>> makeSecurityCheckPreferenceRequest(
    const StorageGuardStatus& status, const Uuid& challenge, StorageGuardSecurityMutation mutation) {
    // Comparing with true also turns away a desired state that is absent. The highest revision is
    // refused because wrongRevision sends that very value, which must differ from the real one.
    if (status.desiredEnabled != true || status.appliedEnabled != true || !status.backendConnected ||
        !status.subscriptionsVerified || status.revision == UINT64_MAX)
        return StorageGuardClientFailure::conflict;
    StorageGuardPreferenceRequest request{status.instance, status.revision, challenge, true};
    if (mutation == StorageGuardSecurityMutation::foreignInstance) {
        std::array<uint8_t, 16> bytes{};
        // The foreign instance is all zeros, or all zeros but for a last byte of 1 when the
        // status's own instance is all zeros, so it differs in either case.
        if (status.instance == Uuid(bytes)) bytes[15] = 1;
        request.instance = Uuid(bytes);
    }
    if (mutation == StorageGuardSecurityMutation::wrongRevision) request.expectedRevision = UINT64_MAX;
    try {
        return encodeGuardRecord(request);
    } catch (...) {
        return std::vector<uint8_t>{};
    }
}

std::optional<StorageGuardClientFailure> expectRefusedOperationReply(const std::vector<uint8_t>& reply,
                                                                     const Uuid& instance) {
    const auto decoded = decodeStorageGuardReply<StorageGuardOperationReply>(reply);
    // A refusal from another instance does not pass, nor do bytes that fail to decode.
    if (decoded && decoded->instance == instance && !decoded->accepted && !decoded->permit && !decoded->consumed)
        return std::nullopt;
    return StorageGuardClientFailure::invalidReply;
}

}  // namespace tessarine
