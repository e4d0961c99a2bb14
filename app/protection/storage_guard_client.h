#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "guard/protocol/status_records.h"
#include "platform/dispatch/monotonic_clock.h"
#include "platform/ipc/control_frames.h"

namespace tessarine {

// Why an exchange with the protection service did not give its record.
enum class StorageGuardClientFailure { unavailable, invalidReply, authorizationDenied, conflict, timedOut };
const char* caseName(StorageGuardClientFailure failure) noexcept;

// Where the service listens and what it must be: a root process, with its
// socket in a root-owned folder, running the expected root-controlled binary
// (checked by root clients: the kernel shows it to nobody else).
struct StorageGuardClientEndpoint {
    std::string socketPath = "/run/tessarine-guard/control.sock";
    std::string serviceExecutable = "/usr/libexec/tessarine/tessarine-guard";
    std::chrono::milliseconds firstReplyTimeout{10'000};
    std::chrono::milliseconds exchangeTimeout{25'000};
    // The clock the time-outs are measured on (tests give a fake one).
    std::shared_ptr<MonotonicClock> clock = MonotonicClock::system();

    // TESSARINE_GUARD_SOCKET and TESSARINE_GUARD_EXE override the defaults.
    static StorageGuardClientEndpoint fromEnvironment();
};

template <class Value>
using StorageGuardClientResult = std::variant<Value, StorageGuardClientFailure>;

// One status fetch on a fresh connection. The completion runs once, on the
// transaction's own queue.
class StorageGuardControlTransaction {
public:
    using Completion = std::function<void(StorageGuardClientResult<StorageGuardStatus>)>;
    // Status only: changing the preference needs the administrator step,
    // which this client does not offer yet (answered `unavailable`).
    static void start(const StorageGuardClientEndpoint& endpoint, std::optional<bool> desired, Completion completion);
};

// One request after a status on a fresh connection; the reply must name the
// instance that status reported and be at most 8192 bytes.
class StorageGuardDataTransaction {
public:
    using Completion = std::function<void(StorageGuardClientResult<std::vector<uint8_t>>)>;
    static void exchange(const StorageGuardClientEndpoint& endpoint, ControlRequest request, Completion completion);
};

// A service at the endpoint's socket that this client refuses to talk to:
// another build's (only the service a build was made with accepts that
// build's tessarine-mount), or no root process at all.
struct ForeignStorageGuard {
    int32_t pid = 0;
    uint32_t uid = 0;
    std::string executable;  // empty when this client may not see it
};
// The listener at the socket when it is not the expected service; none when
// nothing listens there or it is the expected one. Blocking.
std::optional<ForeignStorageGuard> foreignStorageGuard(const StorageGuardClientEndpoint& endpoint);
// Which service answers, why it refuses this client, and how to stop it or
// run this build's service beside it.
std::string foreignStorageGuardText(const ForeignStorageGuard& service, const StorageGuardClientEndpoint& endpoint);

// The same two exchanges, waited for on the calling thread.
StorageGuardClientResult<StorageGuardStatus> fetchStorageGuardStatus(const StorageGuardClientEndpoint& endpoint);
StorageGuardClientResult<std::vector<uint8_t>> exchangeWithStorageGuard(const StorageGuardClientEndpoint& endpoint,
                                                                        ControlRequest request);

}  // namespace tessarine
