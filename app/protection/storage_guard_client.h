#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/protection/storage_guard_authorization.h"
#include "app/protection/storage_guard_file_calls.h"
#include "guard/protocol/status_records.h"
#include "platform/dispatch/monotonic_clock.h"
#include "platform/ipc/control_frames.h"

namespace tessarine {

inline constexpr const char* kGuardControlClientSubsystem = "com.ombrix.tessarinemount";
inline constexpr const char* kGuardControlClientCategory = "guard-control-client";

// Why an exchange with the protection service did not give its record.
enum class StorageGuardClientFailure { unavailable, invalidReply, authorizationDenied, conflict, timedOut };
const char* caseName(StorageGuardClientFailure failure) noexcept;

// Where the service listens and what it must be: a root process, with its
// socket in a root-owned folder, running the expected root-controlled binary
// (checked by root clients: the kernel shows it to nobody else).
struct StorageGuardClientEndpoint {
    std::string socketPath = "/run/tessarine-guard/control.sock";
    std::string serviceExecutable = "/usr/libexec/tessarine/tessarine-guard";
    // The status reply (with the connection's set-up), and the challenge.
    std::chrono::milliseconds firstReplyTimeout{10'000};
    // A whole data exchange, and the preference change's reply.
    std::chrono::milliseconds exchangeTimeout{25'000};
    // The clock the time-outs are measured on (tests give a fake one).
    std::shared_ptr<MonotonicClock> clock = MonotonicClock::system();
    // The administrator's approval of a preference change (tests give a fake one).
    std::function<std::unique_ptr<StorageGuardAuthorizationLease>(bool interactive, const std::string& right)>
        acquireRight = acquireAdministratorRight;
    // The calls a permitted file operation makes (tests route them through the protection's rules).
    StorageGuardFileCalls fileCalls;

    // TESSARINE_GUARD_SOCKET and TESSARINE_GUARD_EXE override the defaults.
    static StorageGuardClientEndpoint fromEnvironment();
};

template <class Value>
using StorageGuardClientResult = std::variant<Value, StorageGuardClientFailure>;

// One exchange on a fresh connection. The completion runs once, on the
// transaction's own queue, after the connection is closed.
class StorageGuardControlTransaction {
public:
    using Completion = std::function<void(StorageGuardClientResult<StorageGuardStatus>)>;
    // Without `desired`: the status. With it: the machine-wide preference is
    // changed to it (status, administrator approval, challenge, change), and
    // the status the service saved it with comes back. No time-out runs while
    // the approval is obtained.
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
// Why this client will not talk to the service at the socket, and what to do:
// the service it trusts is not an executable only root can change (missing
// beside this program and in the installed folder), or another service
// listens there. None when it may (whether or not anything listens). Blocking.
std::optional<std::string> storageGuardRefusal(const StorageGuardClientEndpoint& endpoint);
// Why no trusted service could be reached, for the setup checklist: the
// refusal, else that nothing answers at the socket and how to start it.
std::string storageGuardUnreachableText(const StorageGuardClientEndpoint& endpoint);

// Whether a socket is at the endpoint's path: no exchange, so nothing says
// the service answers or is the trusted one (the exchanges check that).
bool storageGuardSocketPresent(const StorageGuardClientEndpoint& endpoint);

// The same two exchanges, waited for on the calling thread.
StorageGuardClientResult<StorageGuardStatus> fetchStorageGuardStatus(const StorageGuardClientEndpoint& endpoint);
StorageGuardClientResult<std::vector<uint8_t>> exchangeWithStorageGuard(const StorageGuardClientEndpoint& endpoint,
                                                                        ControlRequest request);

}  // namespace tessarine
