/*
 * Takes a registration out of use in two stages, retirement and finalisation, and can load one
 * again by its request ID. The coroutines send blocking registry work to the pool and await each
 * step before starting the next, so an exception ends the chain where it occurs. The notice and
 * the checkpoints are called from the coroutine itself, not from the pool. Closures copy the
 * registration but only refer to the operations.
 */
#include "app/volumes/native/native_registration_hooks.h"

#include <cerrno>
#include <utility>

#include "app/records/registration_transactions.h"
#include "app/runtime/blocking_work.h"
#include "app/volumes/native/native_image_checks.h"
#include "base/errors/platform_error.h"
#include "registry/sector_probe_registry.h"

namespace tessarine {

// Finishes without effect, yet stays a coroutine so that callers can await it like any other
// implementation.
QCoro::Task<void> RegistryNativeRegistration::reportWriteFailure(SectorProbeRegistration, std::string) { co_return; }

QCoro::Task<void> RegistryNativeRegistration::checkpoint(std::string, Uuid) { co_return; }

// False makes retireNativeRegistration stop with EBUSY before its other steps.
bool RegistryNativeRegistration::retireExitedClaimant(SectorProbeRegistration registration) {
    return retireExitedClaimantHook(registration);
}

// Re-arming maps to the registry's retireRegistration, while close below maps to
// finalizeRegistration; the two are not interchangeable.
void RegistryNativeRegistration::rearm(SectorProbeRegistration registration) {
    SectorProbeRegistry::retireRegistration(registration);
}

void RegistryNativeRegistration::close(SectorProbeRegistration registration) {
    SectorProbeRegistry::finalizeRegistration(registration);
}

std::optional<SectorProbeRegistration> RegistryNativeRegistration::loadIntent(Uuid requestID) {
    return SectorProbeRegistry::loadIntent(requestID);
}

std::string nativeStorageName(const StorageURL& containerURL) {
    std::string name = containerURL.lastPathComponent();
    const std::string extension = containerURL.pathExtension();
    // The extra 1 is the dot: "vault.img" has 9 characters and an extension of 3, so 9 - 3 - 1
    // keeps the 5 of "vault". Without an extension the name stays whole, as there is no dot to
    // remove.
    if (!extension.empty()) name.resize(name.size() - extension.size() - 1);
    return name;
}

QCoro::Task<void> retireNativeRegistration(NativeRegistrationOperations& operations, StorageURL containerURL,
                                           SectorProbeRegistration registration) {
    auto check = [&operations, registration] { return operations.retireExitedClaimant(registration); };
    QCoro::Task<bool> checking = runBlockingWork(WorkPriority::userInitiated, std::move(check));
    if (!co_await std::move(checking)) throw PlatformError::posix(EBUSY);

    // Awaited before the re-arm, so if the notice fails the registration has not been re-armed.
    QCoro::Task<void> reporting = operations.reportWriteFailure(registration, nativeStorageName(containerURL));
    co_await std::move(reporting);

    auto rearm = [&operations, registration] { operations.rearm(registration); };
    QCoro::Task<void> rearming = runBlockingWork(WorkPriority::userInitiated, std::move(rearm));
    co_await std::move(rearming);
    // A failing checkpoint reaches the caller although the re-arm has already been done.
    QCoro::Task<void> labelling = operations.checkpoint("registration-retired", registration.requestID);
    co_await std::move(labelling);
}

QCoro::Task<void> finalizeNativeRegistration(NativeRegistrationOperations& operations,
                                             SectorProbeRegistration registration) {
    auto close = [&operations, registration] { operations.close(registration); };
    QCoro::Task<void> closing = runBlockingWork(WorkPriority::userInitiated, std::move(close));
    // An error from close is rethrown here, so the finalized stage is labelled only after a
    // successful close.
    co_await std::move(closing);
    QCoro::Task<void> labelling = operations.checkpoint("registration-finalized", registration.requestID);
    co_await std::move(labelling);
}

QCoro::Task<std::optional<SectorProbeRegistration>> recoverNativeRegistration(NativeRegistrationOperations& operations,
                                                                              Uuid requestID) {
    auto load = [&operations, requestID] { return operations.loadIntent(requestID); };
    QCoro::Task<std::optional<SectorProbeRegistration>> loading =
        runBlockingWork(WorkPriority::userInitiated, std::move(load));
    co_return co_await std::move(loading);
}

}  // namespace tessarine
