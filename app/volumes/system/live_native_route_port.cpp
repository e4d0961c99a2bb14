#include "app/runtime/blocking_work.h"
#include "app/runtime/secret_string.h"
#include "app/volumes/system/live_ports.h"
#include "base/errors/platform_error.h"
#include "registry/write_failures.h"

namespace tessarine {

NativeRoutePort liveNativeRoutePort(bool nativeOpenHooksBound,
                                    std::function<bool(const NativeTVCVolume& volume)> present) {
    NativeRoutePort port;
    const bool open = nativeOpenHooksBound && processMayAttachAndMount();
    port.nativeTVCEnabled = open;
    port.nativeLifecycleOwnerEnabled = open;
    port.nativeCheckpoint = std::nullopt;
    port.nativeFilesystems = std::nullopt;
    // Bound by the native open hooks; the native route is off until then.
    port.nativeNTFSInspection = [](StorageURL, StorageSourceAccess, std::string password, NativeRoutePort::Capabilities,
                                   NativeRoutePort::Capabilities,
                                   std::optional<TVCKeyFileCapability>) -> QCoro::Task<std::optional<NTFSOpenFailure>> {
        wipeString(password);
        throw PlatformError::posix(ENOTSUP);
        co_return std::nullopt;
    };
    port.nativeWriteFailure = [](SectorProbeRegistration registration) {
        auto work = [registration]() -> std::optional<int32_t> {
            if (std::optional<SectorProbeWriteFailure> failure = SectorProbeRegistry::loadWriteFailure(registration))
                return failure->code;
            return std::nullopt;
        };
        return runBlockingWork(WorkPriority::userInitiated, std::move(work));
    };
    if (!present) present = [](const NativeTVCVolume&) -> bool { throw PlatformError::posix(ENOTSUP); };
    port.nativeVolumePresent = [present](NativeTVCVolume volume) {
        auto work = [present, volume] { return present(volume); };
        return runBlockingWork(WorkPriority::userInitiated, std::move(work));
    };
    return port;
}

}  // namespace tessarine
