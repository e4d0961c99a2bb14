#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "guard/control/notice_wake.h"
#include "platform/dispatch/serial_queue.h"

namespace tessarine {

// What the launcher needs of the machine; tests give their own.
struct StorageGuardNoticeLaunchSystem {
    // The user of the active session on seat0 (logind); none without one.
    std::function<std::optional<uint32_t>()> consoleUser;
    // Starts argv[0] with these arguments, output to /dev/null; none on failure.
    std::function<std::optional<pid_t>(const std::vector<std::string>& argv)> spawn;
    std::function<void(pid_t, int signal)> signal;

    static StorageGuardNoticeLaunchSystem live();
};

// Starts the application in the console user's session with
// "--storage-guard-notice", so that it fetches and acknowledges the notices:
// at most once per user in 10 seconds, only while that user has notices
// pending, never for root or system accounts. A launch process gets 15
// seconds, then SIGTERM, then SIGKILL a second later.
class StorageGuardDenialUILauncher {
public:
    static constexpr std::chrono::seconds kLaunchBound{15};
    static constexpr std::chrono::seconds kTerminationGrace{1};

    StorageGuardDenialUILauncher(StorageGuardNoticeLaunchSystem system, std::shared_ptr<MonotonicClock> clock);

    // The application binary to start; nothing is started until it is set.
    void setApplication(std::string path);
    // Queues a launch attempt for `uid` on the launcher's own queue.
    void wake(uint32_t uid);
    StorageGuardNoticeWakeEligibility& eligibility() { return eligibility_; }
    std::optional<uint32_t> consoleUser() const { return system_.consoleUser(); }
    // Waits until the attempts queued so far, and the checks due by the
    // queue's clock now, have run: the second pass finds the timers that came
    // due while the first was queued.
    void settle() {
        queue_.sync([] {});
        queue_.sync([] {});
    }

private:
    void launch(uint32_t uid);
    bool isConsoleUser(uint32_t uid) const;
    uint64_t now() const { return uint64_t(queue_.clock()->now().count()); }
    // Reaps `pid` when it has ended (and forgets it for its user).
    bool stillRunning(uint32_t uid, pid_t pid);
    void bound(uint32_t uid, pid_t pid);

    StorageGuardNoticeLaunchSystem system_;
    std::optional<std::string> application_;
    StorageGuardNoticeWakeGate wakeGate_;
    StorageGuardNoticeWakeEligibility eligibility_;
    // The launch process running for each user.
    std::map<uint32_t, pid_t> processes_;
    // Last: it stops before the state its work touches goes.
    SerialQueue queue_;
};

}  // namespace tessarine
