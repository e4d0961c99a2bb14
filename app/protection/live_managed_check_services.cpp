/*
 * Carries out the managed check's requests against one stored endpoint, which supplies the
 * connection, the right, the clock and the file calls; the token and the user come from this
 * process.
 */
#include "app/protection/live_managed_check_services.h"

#include <unistd.h>

#include <future>
#include <utility>

#include "platform/dispatch/serial_queue.h"
#include "platform/ipc/process_token.h"

namespace tessarine {

LiveManagedCheckServices::LiveManagedCheckServices(StorageGuardClientEndpoint endpoint)
    : endpoint_(std::move(endpoint)) {}

StorageGuardClientResult<LiveManagedCheckServices::Session> LiveManagedCheckServices::makeSession() {
    return connectSelfCheckSession<StorageGuardManagedSecurityTransport>(endpoint_);
}

std::unique_ptr<StorageGuardSecurityAuthorization> LiveManagedCheckServices::acquireRight(bool interactive) {
    return std::unique_ptr<StorageGuardSecurityAuthorization>(
        endpoint_.acquireRight(interactive, kPerformFileOperationRight));
}

std::vector<uint8_t> LiveManagedCheckServices::audit() {
    const auto token = ProcessToken::current();
    // Without a token there is nothing to identify this process by, so the check ends with the
    // failure a caller gets for an unavailable service.
    if (!token) throw StorageGuardClientFailure::unavailable;
    const auto bytes = token->bytes();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Blocks the calling thread until the endpoint's clock has run the duration, so a substituted
// clock also governs this wait. The task may hold the promise by reference because this frame
// stays until it is fulfilled.
void LiveManagedCheckServices::wait(std::chrono::nanoseconds duration) {
    SerialQueue timer("com.ombrix.tessarinemount.guard.managed-diagnostic-wait", endpoint_.clock);
    std::promise<void> done;
    timer.postAfter(duration, [&done] { done.set_value(); });
    done.get_future().wait();
}

MonotonicClock& LiveManagedCheckServices::clock() { return *endpoint_.clock; }

uid_t LiveManagedCheckServices::effectiveUser() { return ::geteuid(); }

const StorageGuardFileCalls& LiveManagedCheckServices::fileCalls() { return endpoint_.fileCalls; }

}  // namespace tessarine
