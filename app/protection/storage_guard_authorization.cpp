#include "app/protection/storage_guard_authorization.h"

#include <unistd.h>

#include "app/protection/storage_guard_client.h"
#include "base/memory/wipe_secret.h"
#include "platform/dispatch/monotonic_clock.h"
#include "platform/ipc/peer_process.h"
#include "platform/random/random_source.h"

namespace tessarine {

void StorageGuardAuthorizationLease::free() noexcept {
    if (!held_) return;
    wipeInPlace(externalForm_);
    agent_.reset();
    held_ = false;
}

std::unique_ptr<StorageGuardAuthorizationLease> acquireAdministratorRight(bool interactive, const std::string& right) {
    const bool known = right == kModifyProtectionRight || right == kPerformFileOperationRight;
    // polkit grants root anything, so the service never approves root by
    // itself: refused here already, in so many words.
    if (interactive && (!known || ::geteuid() == 0)) throw StorageGuardClientFailure::authorizationDenied;
    const int32_t pid = ::getpid();
    const auto startTicks = processStartTicks(pid);
    uint64_t nonce = 0;
    if (!startTicks || !randomBytes(&nonce, sizeof nonce)) throw StorageGuardClientFailure::authorizationDenied;
    // The service measures the form's age on the same uptime clock.
    const auto now = uint64_t(MonotonicClock::system()->now().count());
    auto form = StorageGuardAuthorizationForm::make(interactive ? right : std::string(), pid, *startTicks, now, nonce);
    auto lease =
        std::make_unique<StorageGuardAuthorizationLease>(form, interactive ? PolkitTextAgent::forTerminal() : nullptr);
    wipeInPlace(form);
    return lease;
}

}  // namespace tessarine
