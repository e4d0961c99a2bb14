#include "app/protection/storage_guard_client.h"
#include "app/volumes/system/live_ports.h"

namespace tessarine {
namespace {

template <class T>
QCoro::Task<T> guardUnavailable() {
    throw StorageGuardClientFailure::unavailable;
    co_return T{};
}
template <>
QCoro::Task<void> guardUnavailable<void>() {
    throw StorageGuardClientFailure::unavailable;
    co_return;
}

}  // namespace

ProtectionPort liveProtectionPort(LiveGuardOperations guard) {
    ProtectionPort port{std::move(guard.guardReserve), std::move(guard.guardActivate), std::move(guard.guardRelease),
                        std::move(guard.guardAttachNativeImage), std::move(guard.guardDetachNativeImage)};
    if (!port.guardReserve)
        port.guardReserve = [](std::string) { return guardUnavailable<std::optional<StorageGuardMountLease>>(); };
    if (!port.guardActivate)
        port.guardActivate = [](StorageGuardMountLease, std::string) { return guardUnavailable<void>(); };
    if (!port.guardRelease) port.guardRelease = [](StorageGuardMountLease) { return guardUnavailable<void>(); };
    if (!port.guardAttachNativeImage)
        port.guardAttachNativeImage = [](int, std::string) {
            return guardUnavailable<StorageGuardNativeAttachReply>();
        };
    if (!port.guardDetachNativeImage) port.guardDetachNativeImage = [](Uuid) { return guardUnavailable<void>(); };
    return port;
}

}  // namespace tessarine
