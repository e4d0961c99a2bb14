#include "app/volumes/native/native_registration_hooks.h"

#include <cerrno>
#include <utility>

#include "app/records/registration_transactions.h"
#include "app/runtime/blocking_work.h"
#include "app/volumes/native/native_image_checks.h"
#include "base/errors/platform_error.h"
#include "registry/sector_probe_registry.h"

namespace tessarine {

void NativeRegistrationOperations::fillDefaults() {
    if (!retireExitedClaimant)
        retireExitedClaimant = [](SectorProbeRegistration r) { return retireExitedClaimantHook(r); };
    if (!rearm) rearm = [](SectorProbeRegistration r) { SectorProbeRegistry::retireRegistration(r); };
    if (!close) close = [](SectorProbeRegistration r) { SectorProbeRegistry::finalizeRegistration(r); };
    if (!loadIntent) loadIntent = [](Uuid requestID) { return SectorProbeRegistry::loadIntent(requestID); };
}

std::string nativeStorageName(const StorageURL& containerURL) {
    std::string name = containerURL.lastPathComponent();
    const std::string extension = containerURL.pathExtension();
    if (!extension.empty()) name.resize(name.size() - extension.size() - 1);
    return name;
}

QCoro::Task<void> retireNativeRegistration(NativeRegistrationOperations operations, StorageURL containerURL,
                                           SectorProbeRegistration registration) {
    auto check = [retire = operations.retireExitedClaimant, registration] { return retire(registration); };
    QCoro::Task<bool> checking = runBlockingWork(WorkPriority::userInitiated, std::move(check));
    if (!co_await std::move(checking)) throw PlatformError::posix(EBUSY);

    QCoro::Task<void> reporting = operations.reportWriteFailure(registration, nativeStorageName(containerURL));
    co_await std::move(reporting);

    auto rearm = [rearm = operations.rearm, registration] { rearm(registration); };
    QCoro::Task<void> rearming = runBlockingWork(WorkPriority::userInitiated, std::move(rearm));
    co_await std::move(rearming);
    if (operations.checkpoint) {
        QCoro::Task<void> labelling = (*operations.checkpoint)("registration-retired", registration.requestID);
        co_await std::move(labelling);
    }
}

QCoro::Task<void> finalizeNativeRegistration(NativeRegistrationOperations operations,
                                             SectorProbeRegistration registration) {
    auto close = [close = operations.close, registration] { close(registration); };
    QCoro::Task<void> closing = runBlockingWork(WorkPriority::userInitiated, std::move(close));
    co_await std::move(closing);
    if (operations.checkpoint) {
        QCoro::Task<void> labelling = (*operations.checkpoint)("registration-finalized", registration.requestID);
        co_await std::move(labelling);
    }
}

QCoro::Task<std::optional<SectorProbeRegistration>> recoverNativeRegistration(NativeRegistrationOperations operations,
                                                                              Uuid requestID) {
    auto load = [load = operations.loadIntent, requestID] { return load(requestID); };
    QCoro::Task<std::optional<SectorProbeRegistration>> loading =
        runBlockingWork(WorkPriority::userInitiated, std::move(load));
    co_return co_await std::move(loading);
}

}  // namespace tessarine
