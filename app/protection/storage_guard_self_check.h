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

// The outside world of a self-check run (tests give scripted ones).
struct StorageGuardSelfCheckServices {
    using Session = std::shared_ptr<StorageGuardDiagnosticTransport>;
    // Opens one new, independent connection to the service.
    std::function<StorageGuardClientResult<Session>()> makeSession;
    // The administrator's approval (interactive) or a form that holds no
    // right; throws StorageGuardClientFailure::authorizationDenied.
    std::function<std::unique_ptr<StorageGuardSecurityAuthorization>(bool interactive)> acquireRight;
    // Blocks for the given time on the run's clock.
    std::function<void(std::chrono::seconds)> wait;

    // The service at `endpoint`, its approval and its clock.
    static StorageGuardSelfCheckServices live(const StorageGuardClientEndpoint& endpoint);
};

// The value of a call, or its failure thrown.
template <class Value>
Value takeSelfCheckResult(StorageGuardClientResult<Value> result) {
    if (auto* failure = std::get_if<StorageGuardClientFailure>(&result)) throw *failure;
    return std::move(std::get<Value>(result));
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
    StorageGuardSelfCheck(Progress progress, StorageGuardSelfCheckServices services)
        : progress_(std::move(progress)), services_(std::move(services)) {}

    // Appends a check whose every condition held, and reports it.
    void record(const std::string& name);
    // A line for a step about to start: a notice, or a wait of that many seconds.
    void announce(const std::string& check, std::optional<int64_t> waitingSeconds = std::nullopt);
    // Opens the first session, then the second; `unavailable` when either cannot be opened.
    void openSessions(SelfCheckSessions& sessions);
    // The approval, asked for on a serial queue of its own named `label`.
    std::unique_ptr<StorageGuardSecurityAuthorization> authorize(bool interactive, const std::string& label);
    // Runs `run` to its report; a failure is reported first as the failed
    // line naming the phase, then returned.
    StorageGuardSecurityResult finish(const std::function<StorageGuardSecurityReport()>& run);

    Progress progress_;
    StorageGuardSelfCheckServices services_;
    std::vector<std::string> passed_;
    std::string phase_ = "initial_status";
};

}  // namespace tessarine
