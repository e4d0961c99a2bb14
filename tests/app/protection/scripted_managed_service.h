/*
 * Lets the managed-operation checks run without a socket: a session turns each transport call into
 * a SeenCall, and the service returns JSON bytes that the session decodes into a record or a
 * failure. The service first records the call, then offers it to the test's script, and answers
 * from its own state if the script has nothing to say. Progress lines flow back into the same
 * service, which ties the recorded calls to the checks that passed. Sessions, authorizations and
 * the services object refer to the service by plain reference, so it must outlive them.
 */
#pragma once

// A control service for the managed-operation runner, behind scripted
// transports: it answers as a sound service does (one pending challenge per
// connection, used up by any request that decodes; the right on the
// administrator's form; instance, revision, the process's token and the
// fixture's spec; one outstanding permit per process, ended only by its
// owner's connection, released when that connection closes), records every
// call, authorization free and invalidation in one log, and lets a test
// replace any answer. Waits move its clock, at once.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/protection/storage_guard_managed_security_runner.h"
#include "tests/app/protection/scripted_self_check_service.h"
#include "tests/support/fake_monotonic_clock.h"

namespace tessarine::self_check_testing {

// A call, with the check that had passed last when it was made.
struct ManagedCall {
    SeenCall call;
    std::string after;
};

// A token of this shape: every field non-zero, the reserved bytes zero.
inline std::vector<uint8_t> scriptedProcessToken() {
    ProcessToken token{4242, 1000, 1000, 1000, 77, 987654321};
    const auto bytes = token.bytes();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

inline StorageGuardStatus managedReadyStatus() {
    StorageGuardStatus status = readyStatusOn();
    status.managedFileOperationsSupported = true;
    return status;
}

// For use in a script: it can combine values that the service's own answers do not, such as a
// permit with consumed=true.
inline ScriptedAnswer operationReply(const Uuid& instance, std::optional<StorageGuardOperationPermit> permit,
                                     bool accepted, bool consumed) {
    return encodeJSON(StorageGuardOperationReply{instance, std::move(permit), accepted, consumed});
}

class ScriptedManagedService {
public:
    // The status is not changed after construction, so instance and revision stay fixed for the
    // whole run; a test that needs a different one mid-run has to script it.
    explicit ScriptedManagedService(StorageGuardStatus status = managedReadyStatus()) : status_(std::move(status)) {}

    // Consulted before every answer.
    std::function<ScriptedAnswer(const ManagedCall&)> script;
    // Waits advance this clock and prepare() reads it for a permit's end, so both share one time.
    std::shared_ptr<FakeMonotonicClock> clock = std::make_shared<FakeMonotonicClock>();
    // Read by audit() and again by prepare(). If a test changes it after the runner has taken its
    // copy, requests carrying the old token are refused.
    std::vector<uint8_t> token = scriptedProcessToken();
    uid_t effectiveUser = 1000;
    StorageGuardFileCalls fileCalls;
    // The fixture's spec, which a sound request names (set by the test).
    StorageGuardOperationSpec spec;

    // The runner's services, over the members above.
    StorageGuardManagedCheckServices& services() { return checks_; }
    // The runner's progress, which also tells the calls after which check they came.
    StorageGuardSelfCheck::Progress progress() {
        return [this](const StorageGuardSecurityProgress& line) {
            std::lock_guard guard(lock_);
            lines_.push_back(line);
            // Other lines are kept in lines_ but leave after_, passedAt_ and the log alone.
            if (line.passed == true) {
                after_ = line.check;
                // Stores how many calls had been made, not an index: with five calls so far it
                // holds 5, and callOf() returns calls_[4].
                passedAt_[line.check] = calls_.size();
                log_.push_back("passed " + line.check);
            }
        };
    }

    const StorageGuardStatus& status() const { return status_; }
    std::vector<ManagedCall> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }
    // The last call made before `check` was recorded: the one that passed it.
    ManagedCall callOf(const std::string& check) const {
        std::lock_guard guard(lock_);
        const auto at = passedAt_.find(check);
        // A check that never passed, or passed before the first call, gives an empty ManagedCall.
        // The test for 0 also keeps the subtraction from wrapping around.
        return at == passedAt_.end() || at->second == 0 ? ManagedCall{} : calls_[at->second - 1];
    }
    // Calls ("call <selector> on <session>"), frees ("free <mark>"),
    // invalidations ("invalidate <session>") and passed checks, in order.
    std::vector<std::string> log() const {
        std::lock_guard guard(lock_);
        return log_;
    }
    std::vector<StorageGuardSecurityProgress> lines() const {
        std::lock_guard guard(lock_);
        return lines_;
    }
    std::vector<std::chrono::nanoseconds> waits() const {
        std::lock_guard guard(lock_);
        return waits_;
    }
    // The three counters are atomic, so they are read without lock_.
    int sessionsOpened() const { return opened_; }
    int authorizationsMade() const { return made_; }
    int authorizationFrees() const { return frees_; }

    StorageGuardClientResult<std::vector<uint8_t>> answer(SeenCall call);
    // Drops the session's permits, so another session can prepare again. Its pending challenge may
    // stay behind: session numbers are not reused, and an invalidated session sends no more calls.
    void invalidate(int session) {
        std::lock_guard guard(lock_);
        log_.push_back("invalidate " + std::to_string(session));
        std::erase_if(permits_, [session](const auto& permit) { return permit.second == session; });
    }
    // The mark is the first byte of the freed form, logged as a number, which tells apart forms
    // that begin differently.
    void freed(uint8_t mark) {
        std::lock_guard guard(lock_);
        ++frees_;
        log_.push_back("free " + std::to_string(mark));
    }

private:
    // Being nested, it may use the service's private members, including lock_ and the counters.
    class Checks final : public StorageGuardManagedCheckServices {
    public:
        explicit Checks(ScriptedManagedService& service) : s_(service) {}
        StorageGuardClientResult<Session> makeSession() override;
        std::unique_ptr<StorageGuardSecurityAuthorization> acquireRight(bool interactive) override;
        std::vector<uint8_t> audit() override { return s_.token; }
        void wait(std::chrono::nanoseconds duration) override;
        MonotonicClock& clock() override { return *s_.clock; }
        uid_t effectiveUser() override { return s_.effectiveUser; }
        const StorageGuardFileCalls& fileCalls() override { return s_.fileCalls; }

    private:
        ScriptedManagedService& s_;
    };

    // This method, prepare() and end() expect lock_ to be held by answer(). The mutex is not
    // recursive, so they must not call the locking accessors.
    nlohmann::ordered_json serviceAnswer(const SeenCall& call);
    StorageGuardOperationReply prepare(const SeenCall& call);
    StorageGuardOperationReply end(const SeenCall& call);

    // Guards the records and the service's state below, but not the public members, which a test
    // should set before the run starts.
    mutable std::mutex lock_;
    StorageGuardStatus status_;
    std::vector<ManagedCall> calls_;
    std::vector<std::string> log_;
    std::vector<StorageGuardSecurityProgress> lines_;
    std::map<std::string, size_t> passedAt_;
    std::string after_;
    // Keyed by session. A new challenge overwrites the older one, so only the latest nonce of a
    // session can match.
    std::map<int, Uuid> pending_;
    // Outstanding permits (lapsed ones too) by id, with the owner's session.
    std::vector<std::pair<Uuid, int>> permits_;
    std::vector<std::chrono::nanoseconds> waits_;
    std::atomic<int> opened_{0}, made_{0}, frees_{0};
    // Keeps a reference to this object, which stays valid because the mutex and the atomics make
    // the service neither copyable nor movable.
    Checks checks_{*this};
};

class ScriptedManagedSession final : public StorageGuardManagedSecurityTransport {
public:
    ScriptedManagedSession(ScriptedManagedService& service, int index) : service_(service), index_(index) {}

    // The time-outs are ignored here and in the methods below, as answers come at once; a test
    // gets a time-out by scripting that failure.
    StorageGuardClientResult<StorageGuardStatus> status(Timeout) override {
        return as<StorageGuardStatus>({index_, "fetchStatusWithReply:", {}, std::nullopt, false});
    }
    StorageGuardClientResult<StorageGuardChallenge> challenge(Timeout) override {
        return as<StorageGuardChallenge>({index_, "issueChallengeWithReply:", {}, std::nullopt, false});
    }
    StorageGuardClientResult<StorageGuardControlReply> changePreference(std::vector<uint8_t>,
                                                                        StorageGuardAuthorizationBody,
                                                                        Timeout) override {
        // Fails the test directly and bypasses the service, so the attempt does not appear among
        // the recorded calls.
        ADD_FAILURE() << "the managed run changes no preference";
        return StorageGuardClientFailure::unavailable;
    }
    StorageGuardClientResult<StorageGuardOperationReply> prepareOperation(std::vector<uint8_t> request,
                                                                          StorageGuardAuthorizationBody authorization,
                                                                          Timeout) override {
        return as<StorageGuardOperationReply>(
            {index_, "prepareFileOperation:authorization:withReply:", std::move(request), authorization, false});
    }
    StorageGuardClientResult<StorageGuardOperationReply> endOperation(std::vector<uint8_t> request, Timeout) override {
        return as<StorageGuardOperationReply>(
            {index_, "endFileOperation:withReply:", std::move(request), std::nullopt, false});
    }
    StorageGuardClientResult<StorageGuardOperationInspection> inspectOperation(std::vector<uint8_t> spec,
                                                                               Timeout) override {
        return as<StorageGuardOperationInspection>(
            {index_, "inspectFileOperation:withReply:", std::move(spec), std::nullopt, false});
    }
    void invalidate() override {
        // Only the first invalidation is logged, however often it is called. The destructor adds
        // none, so the log shows whether the runner invalidated the session itself.
        if (invalidated_.exchange(true)) return;
        service_.invalidate(index_);
    }

private:
    template <class Record>
    StorageGuardClientResult<Record> as(SeenCall call) {
        // A call after invalidation ends here, so the service neither records nor answers it.
        if (invalidated_) return StorageGuardClientFailure::unavailable;
        auto answer = service_.answer(std::move(call));
        if (auto* failure = std::get_if<StorageGuardClientFailure>(&answer)) return *failure;
        // Scripted and regular answers pass through the same decoding, so a script can provoke
        // invalidReply with JSON that does not form the record.
        auto record = decodeStorageGuardReply<Record>(std::get<std::vector<uint8_t>>(answer));
        if (!record) return StorageGuardClientFailure::invalidReply;
        return std::move(*record);
    }

    ScriptedManagedService& service_;
    int index_;
    std::atomic<bool> invalidated_{false};
};

class LoggedAuthorization final : public StorageGuardSecurityAuthorization {
public:
    LoggedAuthorization(const std::array<uint8_t, StorageGuardAuthorizationForm::kLength>& form,
                        ScriptedManagedService& service)
        : form_(form), service_(service) {}
    const std::array<uint8_t, StorageGuardAuthorizationForm::kLength>& externalForm() const noexcept override {
        return form_;
    }
    void free() noexcept override {
        // Repeated calls count once, so the number of frees can be compared with the number of
        // authorizations made. Destruction alone does not count as a free.
        if (freed_) return;
        freed_ = true;
        // The mark must be read before the form is wiped, or every free would be logged as 0.
        service_.freed(form_[0]);
        form_.fill(0);
    }

private:
    std::array<uint8_t, StorageGuardAuthorizationForm::kLength> form_;
    ScriptedManagedService& service_;
    bool freed_ = false;
};

inline StorageGuardClientResult<ScriptedManagedService::Checks::Session> ScriptedManagedService::Checks::makeSession() {
    // Sessions are numbered from 0 in the order they are opened, and these numbers appear in the
    // log.
    return std::make_shared<ScriptedManagedSession>(s_, s_.opened_++);
}

inline std::unique_ptr<StorageGuardSecurityAuthorization> ScriptedManagedService::Checks::acquireRight(
    bool interactive) {
    // The request always yields an authorization. Without interaction it carries the rightless
    // form, and the refusal comes later, when prepare() compares the form.
    ++s_.made_;
    return std::make_unique<LoggedAuthorization>(interactive ? kAdministratorForm : kRightlessForm, s_);
}

// Returns without sleeping. Time passing does not remove permits: after a 10 s wait a permit made
// just before has reached its end, yet its entry still blocks prepare().
inline void ScriptedManagedService::Checks::wait(std::chrono::nanoseconds duration) {
    {
        std::lock_guard guard(s_.lock_);
        s_.waits_.push_back(duration);
    }
    s_.clock->advance(duration);
}

inline StorageGuardClientResult<std::vector<uint8_t>> ScriptedManagedService::answer(SeenCall call) {
    ManagedCall made;
    {
        std::lock_guard guard(lock_);
        // after_ is copied under the same lock that progress() takes, so the call carries the
        // check that had passed last at this moment.
        made = {call, after_};
        calls_.push_back(made);
        log_.push_back("call " + call.selector + " on " + std::to_string(call.session));
    }
    nlohmann::ordered_json reply;
    // The script runs without lock_, so it may call calls(), log() and the other accessors, which
    // would otherwise deadlock. A scripted answer leaves the service's state untouched: a scripted
    // permit is not entered in permits_, so ending it later is refused unless that is scripted
    // too.
    ScriptedAnswer scripted = script ? script(made) : std::nullopt;
    if (scripted) {
        if (auto* failure = std::get_if<StorageGuardClientFailure>(&*scripted)) return *failure;
        reply = std::get<nlohmann::ordered_json>(*scripted);
    } else {
        std::lock_guard guard(lock_);
        reply = serviceAnswer(call);
    }
    const std::string text = reply.dump();
    return std::vector<uint8_t>(text.begin(), text.end());
}

inline nlohmann::ordered_json ScriptedManagedService::serviceAnswer(const SeenCall& call) {
    if (call.selector == "issueChallengeWithReply:") {
        const Uuid nonce = randomUuid();
        pending_[call.session] = nonce;
        return encodeJSON(StorageGuardChallenge{nonce, status_});
    }
    if (call.selector == "inspectFileOperation:withReply:")
        return encodeJSON(StorageGuardOperationInspection{status_.instance, true, false});
    if (call.selector == "prepareFileOperation:authorization:withReply:") return encodeJSON(prepare(call));
    if (call.selector == "endFileOperation:withReply:") return encodeJSON(end(call));
    // The status is the answer to a status fetch and to any selector not handled above.
    return encodeJSON(status_);
}

inline StorageGuardOperationReply ScriptedManagedService::prepare(const SeenCall& call) {
    const auto refusal = StorageGuardOperationReply::refusal(status_.instance);
    // Refused before pending_ is looked at, so the challenge stays usable. A body of 8192 bytes
    // still passes, one of 8193 does not.
    if (call.body.empty() || call.body.size() > 8192) return refusal;
    const auto request = decodeGuardRecord<StorageGuardOperationRequest>(call.body);
    if (!request) return refusal;
    const auto pending = pending_.find(call.session);
    // Must be worked out before the erase below, which invalidates the iterator.
    const bool challenged = pending != pending_.end() && pending->second == request->challenge;
    // The challenge is spent even if a later condition refuses the request. After a refusal for a
    // wrong revision, a corrected request with the same nonce is refused too, and a new challenge
    // is needed.
    if (pending != pending_.end()) pending_.erase(pending);
    // A permit held by any session blocks this one, including the caller's own earlier permit.
    if (!challenged || call.authorization != kAdministratorForm || request->instance != status_.instance ||
        request->expectedRevision != status_.revision || request->peerAuditToken != token ||
        !(request->operation == spec) || !permits_.empty())
        return refusal;
    // The end is a reading of the fake clock, not a duration: prepared at 5 s, the permit carries
    // the count for 15 s.
    const StorageGuardOperationPermit permit{status_.instance, randomUuid(),
                                             uint64_t((clock->now() + std::chrono::seconds(10)).count())};
    permits_.emplace_back(permit.id, call.session);
    return {status_.instance, permit, true, false};
}

inline StorageGuardOperationReply ScriptedManagedService::end(const SeenCall& call) {
    const auto refusal = StorageGuardOperationReply::refusal(status_.instance);
    const auto request = decodeGuardRecord<StorageGuardOperationEnd>(call.body);
    if (!request || request->instance != status_.instance) return refusal;
    const auto permit =
        std::find_if(permits_.begin(), permits_.end(), [&](const auto& held) { return held.first == request->id; });
    // Another session's attempt is refused and leaves the permit with its owner. The permit's end
    // time is not looked at, so a lapsed one can still be ended.
    if (permit == permits_.end() || permit->second != call.session) return refusal;
    // Once erased, the same id is refused a second time, and prepare() can grant a new permit.
    permits_.erase(permit);
    return {status_.instance, std::nullopt, true, false};
}

}  // namespace tessarine::self_check_testing
