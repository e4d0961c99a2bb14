/*
 * Carries out the self-check's requests against one stored endpoint, asking for the right to
 * modify protection where the managed check asks for the one to perform file operations.
 */
#include "app/protection/live_self_check_services.h"

#include <future>
#include <utility>

#include "platform/dispatch/serial_queue.h"

namespace tessarine {

LiveSelfCheckServices::LiveSelfCheckServices(StorageGuardClientEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

StorageGuardClientResult<LiveSelfCheckServices::Session> LiveSelfCheckServices::makeSession() {
    return connectSelfCheckSession<StorageGuardDiagnosticTransport>(endpoint_);
}

std::unique_ptr<StorageGuardSecurityAuthorization> LiveSelfCheckServices::acquireRight(bool interactive) {
    return std::unique_ptr<StorageGuardSecurityAuthorization>(
        endpoint_.acquireRight(interactive, kModifyProtectionRight));
}

// Blocks the calling thread until the timer task, run by the endpoint's clock, fulfils the
// promise.
void LiveSelfCheckServices::wait(std::chrono::seconds duration) {
    SerialQueue timer("com.ombrix.tessarinemount.guard.self-check-wait", endpoint_.clock);
    std::promise<void> done;
    timer.postAfter(duration, [&done] { done.set_value(); });
    done.get_future().wait();
}

}  // namespace tessarine
