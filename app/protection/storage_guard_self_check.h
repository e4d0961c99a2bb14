#pragma once

// What the self-check runners share: the services they run against, the
// passed checks and the phase of a run, and the way a run ends. A run is
// sequential, blocking code on a thread of its own; each call waits for its
// one outcome before the next is sent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/protection/storage_guard_authorization.h"
#include "app/protection/storage_guard_security_report.h"
#include "app/protection/storage_guard_security_session.h"
#include "guard/protocol/diagnostic_records.h"

namespace tessarine {

inline constexpr std::chrono::seconds kSelfCheckStatusTimeout{10};
// The service asks the administrator before it answers.
inline constexpr std::chrono::seconds kSelfCheckPreferenceTimeout = std::chrono::seconds(25) + kAdministratorAnswerTime;
inline constexpr std::chrono::seconds kSelfCheckDiagnosticTimeout{3};

// The approval a self-check run asks for, of the right the run needs.
class StorageGuardSelfCheckApproval {
public:
    virtual ~StorageGuardSelfCheckApproval() = default;

    // The right (interactive) or a form that holds none; throws
    // StorageGuardClientFailure::authorizationDenied.
    virtual std::unique_ptr<StorageGuardSecurityAuthorization> acquireRight(bool interactive) = 0;
};

// The outside world of a self-check run (tests give scripted ones); its
// right is the administrator's.
class StorageGuardSelfCheckServices : public StorageGuardSelfCheckApproval {
public:
    using Session = std::shared_ptr<StorageGuardDiagnosticTransport>;
    // Opens one new, independent connection to the service.
    virtual StorageGuardClientResult<Session> makeSession() = 0;
    // Blocks for the given time on the run's clock.
    virtual void wait(std::chrono::seconds duration) = 0;
};

// The value of a call, or its failure thrown.
template <class Value>
Value takeSelfCheckResult(StorageGuardClientResult<Value> result) {
    if (auto* failure = std::get_if<StorageGuardClientFailure>(&result)) throw *failure;
    return std::move(std::get<Value>(result));
}

// A new connection to the service at `endpoint`, as the transport a run works on.
template <class Transport>
StorageGuardClientResult<std::shared_ptr<Transport>> connectSelfCheckSession(
    const StorageGuardClientEndpoint& endpoint) {
    auto session = StorageGuardSecuritySession::connect(endpoint);
    if (auto* failure = std::get_if<StorageGuardClientFailure>(&session)) return *failure;
    return std::shared_ptr<Transport>(std::get<std::shared_ptr<StorageGuardSecuritySession>>(std::move(session)));
}

// An authorization of a run, freed exactly once: by `release` when the step
// that needs it is over, else when the holder goes.
class HeldSelfCheckAuthorization {
public:
    HeldSelfCheckAuthorization() = default;
    explicit HeldSelfCheckAuthorization(std::unique_ptr<StorageGuardSecurityAuthorization> authorization)
        : authorization_(std::move(authorization)) {}
    ~HeldSelfCheckAuthorization() { release(); }
    HeldSelfCheckAuthorization(const HeldSelfCheckAuthorization&) = delete;
    HeldSelfCheckAuthorization& operator=(const HeldSelfCheckAuthorization&) = delete;

    // The form to send; absent once released.
    StorageGuardAuthorizationBody body() const;
    void release() noexcept;

private:
    std::unique_ptr<StorageGuardSecurityAuthorization> authorization_;
};

// The two connections of a run, invalidated (the first, then the second)
// when the run ends, however it ends.
template <class Transport>
struct BasicSelfCheckSessions {
    std::shared_ptr<Transport> first;
    std::shared_ptr<Transport> second;
    BasicSelfCheckSessions() = default;
    ~BasicSelfCheckSessions() {
        if (first) first->invalidate();
        if (second) second->invalidate();
    }
    BasicSelfCheckSessions(const BasicSelfCheckSessions&) = delete;
    BasicSelfCheckSessions& operator=(const BasicSelfCheckSessions&) = delete;
};
using SelfCheckSessions = BasicSelfCheckSessions<StorageGuardDiagnosticTransport>;

// The state every runner keeps: the checks passed so far and the step under
// way, which names the failure of a failed run.
class StorageGuardSelfCheck {
public:
    using Progress = std::function<void(const StorageGuardSecurityProgress&)>;
    virtual ~StorageGuardSelfCheck() = default;

    const std::vector<std::string>& passed() const noexcept { return passed_; }
    const std::string& phase() const noexcept { return phase_; }

protected:
    StorageGuardSelfCheck(Progress progress, StorageGuardSelfCheckApproval& approval)
        : progress_(std::move(progress)), approval_(approval) {}

    // Appends a check whose every condition held, and reports it.
    void record(const std::string& name);
    // A line for a step about to start: a notice, or a wait of that many seconds.
    void announce(const std::string& check, std::optional<int64_t> waitingSeconds = std::nullopt);
    // Opens the first session of `services`, then the second; `unavailable`
    // when either cannot be opened.
    static void openSessions(StorageGuardSelfCheckServices& services, SelfCheckSessions& sessions);
    // The approval, asked for on a serial queue of its own named `label`.
    std::unique_ptr<StorageGuardSecurityAuthorization> authorize(bool interactive, const std::string& label);
    // Runs `run` to its report; a failure is reported first as the failed
    // line naming the phase, then returned.
    StorageGuardSecurityResult finish(const std::function<StorageGuardSecurityReport()>& run);

    Progress progress_;
    StorageGuardSelfCheckApproval& approval_;
    std::vector<std::string> passed_;
    std::string phase_ = "initial_status";
};

}  // namespace tessarine
