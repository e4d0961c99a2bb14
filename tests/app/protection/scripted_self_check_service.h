/*
 * Each session turns a typed call into a selector with its arguments and hands it to one shared
 * service object, which records it, asks the test's script first and otherwise answers from its
 * own state. The answer travels as JSON bytes that the session decodes again, so a scripted reply
 * meets the same decoding as the service's own. Sessions and authorizations keep references into
 * the service, which must outlive them. One lock guards the status, the calls and the connections;
 * the counters are atomic. The switches and the script have no lock, so set them before the run.
 */
#pragma once

// A control service for the self-check runners, behind scripted transports:
// it answers as a sound service does (challenges per connection, used up by
// any request that decodes; the right on a form; instance and revision;
// one withheld diagnostic reply per connection), and a test replaces any
// answer to model a faulty one. Waits move its clock, at once.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/protection/storage_guard_self_check.h"
#include "guard/protocol/guard_json.h"
#include "platform/dispatch/monotonic_clock.h"
#include "platform/random/random_uuid.h"
#include "tests/support/fake_monotonic_clock.h"

namespace tessarine::self_check_testing {

// One call as the service saw it.
struct SeenCall {
    int session = 0;  // 0 first, 1 second
    std::string selector;
    std::vector<uint8_t> body;
    // Empty when no form came with the call; `change` then answers unauthorized, as an empty
    // optional equals no form.
    StorageGuardAuthorizationBody authorization;
    // Set only by a diagnostic status call that asks for its first reply to be withheld.
    bool flag = false;
};

// The answer a script gives instead of the service's: a reply (any of the
// records), a failure, or none (the service's own answer).
using ScriptedAnswer = std::optional<StorageGuardClientResult<nlohmann::ordered_json>>;

// Every byte gets the same mark, so forms with different marks cannot compare equal.
inline StorageGuardAuthorizationBody::value_type testForm(uint8_t mark) {
    StorageGuardAuthorizationBody::value_type form{};
    form.fill(mark);
    return form;
}
// The only form that `change` accepts; it compares the whole value.
inline const auto kAdministratorForm = testForm(0xA1);
inline const auto kRightlessForm = testForm(0x52);

// Passing 42 gives a status that differs from the default in the revision alone, enough to model a
// service whose state has moved.
inline StorageGuardStatus readyStatusOn(uint64_t revision = 41) {
    StorageGuardStatus status;
    status.instance = *Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    status.revision = revision;
    status.desiredEnabled = status.appliedEnabled = true;
    status.backendConnected = status.subscriptionsVerified = status.productionPolicyInstalled = true;
    status.directoryIndexReady = status.openStorageProtectionAlwaysOn = true;
    status.readiness = StorageGuardReadiness::working;
    status.diagnosticReplyLossSupported = true;
    return status;
}

class ScriptedSelfCheckService final : public StorageGuardSelfCheckServices {
public:
    explicit ScriptedSelfCheckService(StorageGuardStatus status = readyStatusOn()) : status_(std::move(status)) {}

    // Consulted before every answer, with the call and its index among all calls.
    std::function<ScriptedAnswer(const SeenCall&, size_t index)> script;
    // A faulty service that saves without looking at the revision.
    bool skipsRevisionCheck = false;
    // Keeps one receipt for all connections instead of one per connection.
    bool keepsReceiptGlobally = false;
    // Opening a connection fails (the service is not there).
    bool unavailable = false;
    // The approval is refused.
    bool refusesAdministrator = false;
    // The form without a right cannot be made.
    bool refusesRightless = false;

    // Challenge expiry and `wait` use this same clock, so a 61-second wait outlasts a 60-second
    // challenge without real time passing.
    std::shared_ptr<FakeMonotonicClock> clock = std::make_shared<FakeMonotonicClock>();

    StorageGuardSelfCheckServices& services() { return *this; }
    StorageGuardClientResult<Session> makeSession() override;
    std::unique_ptr<StorageGuardSecurityAuthorization> acquireRight(bool interactive) override;
    void wait(std::chrono::seconds duration) override;

    std::vector<SeenCall> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }
    StorageGuardStatus status() const {
        std::lock_guard guard(lock_);
        return status_;
    }
    void setStatus(StorageGuardStatus status) {
        std::lock_guard guard(lock_);
        status_ = std::move(status);
    }
    // Sessions opened, and of those how many were invalidated (each once at most).
    int sessionsOpened() const { return opened_; }
    int sessionsInvalidated() const { return invalidated_; }
    // Authorizations made, and frees called on them (one each, when all is well).
    int authorizationsMade() const { return made_; }
    int authorizationFrees() const { return frees_; }
    std::vector<std::chrono::seconds> waits() const {
        std::lock_guard guard(lock_);
        return waits_;
    }

    // The reply's bytes; a withheld reply shows as the time-out.
    StorageGuardClientResult<std::vector<uint8_t>> answer(SeenCall call);
    // Counts a session once however often it is invalidated. Otherwise one session closed twice
    // could hide another left open: 2 opened and 2 counted would still match.
    void invalidate(int session) {
        std::lock_guard guard(lock_);
        if (invalidatedSessions_[session]) return;
        invalidatedSessions_[session] = true;
        ++invalidated_;
    }

private:
    // What the service remembers for one session index. `pending` pairs the newest challenge with
    // the clock time at which it stops counting.
    struct Connection {
        std::optional<std::pair<Uuid, std::chrono::nanoseconds>> pending;
        std::optional<Uuid> receipt;
        std::vector<std::vector<uint8_t>> saved;
    };
    // Needs `lock_` held by the caller. The mutex is not recursive, so neither this nor `change`
    // may use the accessors that take it.
    nlohmann::ordered_json serviceAnswer(const SeenCall& call);
    StorageGuardControlResult change(Connection& connection, const SeenCall& call);

    mutable std::mutex lock_;
    StorageGuardStatus status_;
    std::vector<SeenCall> calls_;
    std::map<int, Connection> connections_;
    std::map<int, bool> invalidatedSessions_;
    std::optional<Uuid> globalReceipt_;
    std::vector<std::chrono::seconds> waits_;
    std::atomic<int> opened_{0}, invalidated_{0}, made_{0}, frees_{0};
};

// Ignores the time-outs it is given: answers come at once, and a lost reply is modelled by the
// time-out failure instead.
class ScriptedSelfCheckSession final : public StorageGuardDiagnosticTransport {
public:
    ScriptedSelfCheckSession(ScriptedSelfCheckService& service, int index) : service_(service), index_(index) {}

    StorageGuardClientResult<StorageGuardStatus> status(Timeout) override {
        return as<StorageGuardStatus>({index_, "fetchStatusWithReply:", {}, std::nullopt, false});
    }
    StorageGuardClientResult<StorageGuardChallenge> challenge(Timeout) override {
        return as<StorageGuardChallenge>({index_, "issueChallengeWithReply:", {}, std::nullopt, false});
    }
    StorageGuardClientResult<StorageGuardControlReply> changePreference(std::vector<uint8_t> request,
                                                                        StorageGuardAuthorizationBody authorization,
                                                                        Timeout) override {
        return as<StorageGuardControlReply>(
            {index_, "changePreference:authorization:withReply:", std::move(request), authorization, false});
    }
    StorageGuardClientResult<StorageGuardDiagnosticStatus> diagnosticStatus(bool withholdFirstReply, Timeout) override {
        return as<StorageGuardDiagnosticStatus>(
            {index_, "diagnosticStatusWithDiscardFirstReply:withReply:", {}, std::nullopt, withholdFirstReply});
    }
    void invalidate() override {
        // This flag stops the session's later calls in `as`; the service's own record serves only
        // the count.
        invalidated_ = true;
        service_.invalidate(index_);
    }

private:
    // Passes a failure through unchanged and turns bytes that do not decode as `Record` into
    // invalidReply, which is how a scripted {"x":1} ends for a change request.
    template <class Record>
    StorageGuardClientResult<Record> as(SeenCall call) {
        // Returns before the service is reached, so calls on an invalidated session do not show up
        // in `calls()`.
        if (invalidated_) return StorageGuardClientFailure::unavailable;
        auto answer = service_.answer(std::move(call));
        if (auto* failure = std::get_if<StorageGuardClientFailure>(&answer)) return *failure;
        auto record = decodeStorageGuardReply<Record>(std::get<std::vector<uint8_t>>(answer));
        if (!record) return StorageGuardClientFailure::invalidReply;
        return std::move(*record);
    }

    ScriptedSelfCheckService& service_;
    int index_;
    std::atomic<bool> invalidated_{false};
};

// Destruction does not free, so a forgotten `free` leaves the count of frees below that of
// authorizations made, and a doubled one raises it above.
class CountingAuthorization final : public StorageGuardSecurityAuthorization {
public:
    CountingAuthorization(const std::array<uint8_t, StorageGuardAuthorizationForm::kLength>& form,
                          std::atomic<int>& frees)
        : form_(form), frees_(frees) {}
    const std::array<uint8_t, StorageGuardAuthorizationForm::kLength>& externalForm() const noexcept override {
        return form_;
    }
    void free() noexcept override {
        ++frees_;
        // After this the form no longer matches the administrator form, so a request that still
        // used it would be unauthorized.
        form_.fill(0);
    }

private:
    std::array<uint8_t, StorageGuardAuthorizationForm::kLength> form_;
    std::atomic<int>& frees_;
};

// The counter also hands out the index: the first session gets 0, the second 1. A failed opening
// returns before the increment and so owes no invalidation.
inline StorageGuardClientResult<ScriptedSelfCheckService::Session> ScriptedSelfCheckService::makeSession() {
    if (unavailable) return StorageGuardClientFailure::unavailable;
    return std::make_shared<ScriptedSelfCheckSession>(*this, opened_++);
}

inline std::unique_ptr<StorageGuardSecurityAuthorization> ScriptedSelfCheckService::acquireRight(bool interactive) {
    // Thrown before `made_` goes up, so a refusal owes no free.
    if (interactive ? refusesAdministrator : refusesRightless) throw StorageGuardClientFailure::authorizationDenied;
    ++made_;
    return std::make_unique<CountingAuthorization>(interactive ? kAdministratorForm : kRightlessForm, frees_);
}

inline void ScriptedSelfCheckService::wait(std::chrono::seconds duration) {
    {
        std::lock_guard guard(lock_);
        waits_.push_back(duration);
    }
    clock->advance(duration);
}

inline StorageGuardClientResult<std::vector<uint8_t>> ScriptedSelfCheckService::answer(SeenCall call) {
    size_t index = 0;
    {
        std::lock_guard guard(lock_);
        // The number of calls recorded before this one, so the first has index 0, while `onCall`
        // counts from 1.
        index = calls_.size();
        calls_.push_back(call);
    }
    nlohmann::ordered_json reply;
    // Runs without the lock, so a script may call `status`, `setStatus` or `calls`, which would
    // deadlock if it were held. A scripted answer skips `serviceAnswer` and therefore uses up no
    // challenge and saves nothing.
    ScriptedAnswer scripted = script ? script(call, index) : std::nullopt;
    if (scripted) {
        if (auto* failure = std::get_if<StorageGuardClientFailure>(&*scripted)) return *failure;
        reply = std::get<nlohmann::ordered_json>(*scripted);
    } else {
        std::lock_guard guard(lock_);
        reply = serviceAnswer(call);
    }
    // A null reply, from a script or a withheld diagnostic, ends as a time-out without moving the
    // clock.
    if (reply.is_null()) return StorageGuardClientFailure::timedOut;
    const std::string text = reply.dump();
    return std::vector<uint8_t>(text.begin(), text.end());
}

inline nlohmann::ordered_json ScriptedSelfCheckService::serviceAnswer(const SeenCall& call) {
    Connection& connection = connections_[call.session];
    if (call.selector == "issueChallengeWithReply:") {
        const Uuid nonce = randomUuid();
        // Overwrites an earlier challenge, so a connection has at most one pending and the older
        // nonce is refused from here on.
        connection.pending = {{nonce, clock->now() + std::chrono::seconds(60)}};
        return encodeJSON(StorageGuardChallenge{nonce, status_});
    }
    if (call.selector == "changePreference:authorization:withReply:")
        return encodeJSON(StorageGuardControlReply{change(connection, call), status_});
    if (call.selector == "diagnosticStatusWithDiscardFirstReply:withReply:") {
        // With the global switch, a receipt made on session 0 is also found by session 1, whose
        // first withholding call is then answered instead of timing out.
        std::optional<Uuid>& receipt = keepsReceiptGlobally ? globalReceipt_ : connection.receipt;
        // The first flagged call creates the receipt but gets no reply; the next one returns it,
        // which proves that the lost call was handled. An unflagged call before that carries an
        // empty receipt.
        if (call.flag && !receipt) {
            receipt = randomUuid();
            return nullptr;  // withheld: the transport sees no reply in time
        }
        return encodeJSON(StorageGuardDiagnosticStatus{status_, receipt});
    }
    return encodeJSON(status_);
}

// The order of the checks decides which refusal a request with several defects gets: body,
// challenge, right, instance, then revision.
inline StorageGuardControlResult ScriptedSelfCheckService::change(Connection& connection, const SeenCall& call) {
    using Result = StorageGuardControlResult;
    // Size and decoding come before the challenge is taken, so a malformed or oversized body
    // leaves it pending. A body of 8192 bytes still passes this line, one of 8193 does not.
    if (call.body.empty() || call.body.size() > 8192) return Result::invalidRequest;
    const auto request = decodeGuardRecord<StorageGuardPreferenceRequest>(call.body);
    if (!request) return Result::invalidRequest;
    // Takes the challenge out before judging it, so it is used up even when the nonce, form or
    // revision proves wrong. Sending the same unauthorized request twice gives unauthorized first
    // and invalidRequest second.
    const auto pending = std::exchange(connection.pending, std::nullopt);
    // The end is exclusive: a challenge issued at 0 s counts until just before 60 s, and no longer
    // at 60 s.
    if (!pending || pending->first != request->challenge || clock->now() >= pending->second)
        return Result::invalidRequest;
    for (const auto& saved : connection.saved)
        if (saved == call.body) return Result::invalidRequest;
    if (call.authorization != kAdministratorForm) return Result::unauthorized;
    if (request->instance != status_.instance) return Result::conflict;
    if (!skipsRevisionCheck && request->expectedRevision != status_.revision) return Result::conflict;
    // Asking for the state already in place is saved without raising the revision, so the status
    // stays equal. A real switch moves revision 41 to 42.
    if (status_.desiredEnabled != request->enabled) {
        status_.desiredEnabled = status_.appliedEnabled = request->enabled;
        ++status_.revision;
    }
    connection.saved.push_back(call.body);
    return Result::saved;
}

}  // namespace tessarine::self_check_testing

namespace tessarine::self_check_testing {

using Script = std::function<ScriptedAnswer(const SeenCall&, size_t)>;

// Answers the `nth` call (from 1) of `selector` on `session` (-1: on either)
// with what `answer` gives then; every other call as the service would.
inline Script onCall(std::string selector, int nth, std::function<ScriptedAnswer()> answer, int session = -1) {
    struct Count {
        std::mutex lock;
        int seen = 0;
    };
    // Shared because a `std::function` can be copied, and every copy must go on with the same
    // count.
    auto count = std::make_shared<Count>();
    return [=](const SeenCall& call, size_t) -> ScriptedAnswer {
        // Returns before counting, so calls on another session do not shift `nth`: 3 with session
        // 1 means the third on the second connection.
        if (call.selector != selector || (session >= 0 && call.session != session)) return std::nullopt;
        std::lock_guard guard(count->lock);
        // Equality makes the answer a single event; later matching calls go back to the service.
        return ++count->seen == nth ? answer() : std::nullopt;
    };
}

// Reports a result and a status of the test's choosing, while the service's real state stays as it
// was.
inline ScriptedAnswer controlReply(StorageGuardControlResult result, const StorageGuardStatus& status) {
    return encodeJSON(StorageGuardControlReply{result, status});
}

// The run's lines as the frame prints them.
inline std::vector<std::string> printedLines(const std::vector<StorageGuardSecurityProgress>& progress) {
    std::vector<std::string> lines;
    for (const auto& line : progress) lines.push_back(encodeJSON(line).dump());
    return lines;
}

// The names of the passed lines, in order.
inline std::vector<std::string> passedNames(const std::vector<StorageGuardSecurityProgress>& progress) {
    std::vector<std::string> names;
    // A waiting line has no `passed` value, so comparing with true skips it along with the failed
    // lines.
    for (const auto& line : progress)
        if (line.passed == true) names.push_back(line.check);
    return names;
}

}  // namespace tessarine::self_check_testing
