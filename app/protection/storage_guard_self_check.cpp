/*
 * Holds the steps self-check runners share: opening two sessions, obtaining an authorization,
 * reporting progress and ending a run. Steps signal failure by throwing, and finish turns what is
 * thrown into the returned fault, so a step needs no error path of its own.
 */
#include "app/protection/storage_guard_self_check.h"

#include <exception>

#include "platform/dispatch/serial_queue.h"

namespace tessarine {

StorageGuardAuthorizationBody HeldSelfCheckAuthorization::body() const {
    if (!authorization_) return std::nullopt;
    return authorization_->externalForm();
}

void HeldSelfCheckAuthorization::release() noexcept {
    if (!authorization_) return;
    // The pointer is dropped after the free, so a second release, or the destructor's, returns
    // early and body yields nothing.
    authorization_->free();
    authorization_.reset();
}

void StorageGuardSelfCheck::record(const std::string& name) {
    passed_.push_back(name);
    progress_({name, true, std::nullopt});
}

void StorageGuardSelfCheck::announce(const std::string& check, std::optional<int64_t> waitingSeconds) {
    progress_({check, std::nullopt, waitingSeconds});
}

void StorageGuardSelfCheck::openSessions(StorageGuardSelfCheckServices& services, SelfCheckSessions& sessions) {
    // If the second cannot be opened, the first is already in sessions, whose destructor
    // invalidates it.
    sessions.first = takeSelfCheckResult(services.makeSession());
    sessions.second = takeSelfCheckResult(services.makeSession());
}

std::unique_ptr<StorageGuardSecurityAuthorization> StorageGuardSelfCheck::authorize(bool interactive,
                                                                                    const std::string& label) {
    std::unique_ptr<StorageGuardSecurityAuthorization> authorization;
    std::exception_ptr error;
    SerialQueue queue(label);
    // sync keeps the captured locals valid while the work runs. An exception is carried out by
    // hand and rethrown on the caller's thread.
    queue.sync([&] {
        try {
            authorization = approval_.acquireRight(interactive);
        } catch (...) {
            error = std::current_exception();
        }
    });
    if (error) std::rethrow_exception(error);
    if (!authorization) throw StorageGuardClientFailure::authorizationDenied;
    return authorization;
}

StorageGuardSecurityResult StorageGuardSelfCheck::finish(const std::function<StorageGuardSecurityReport()>& run) {
    StorageGuardCommandFault fault;
    try {
        return run();
    } catch (StorageGuardClientFailure failure) {
        fault = failure;
    } catch (...) {
        fault = std::current_exception();
    }
    // phase_ still names the step that threw.
    progress_({phase_, false, std::nullopt});
    return fault;
}

}  // namespace tessarine
