#include "app/volumes/native/route/native_session_hooks.h"

#include <utility>

#include "app/volumes/volume_manager.h"

namespace tessarine {

void logNativeSessionStage(VolumeManager& manager, const NativeSessionSnapshot& snapshot) {
    manager.appendLog("native TVC request=" + snapshot.requestID.text() +
                      " stage=" + std::string(nativeTVCSessionPhaseName(snapshot.phase)));
}

NativeTVCSession<SectorProbeRegistration>::Hooks bindNativeSessionHooks(const NativeSessionOperations& operations,
                                                                        NativeSessionContext context) {
    using Hooks = NativeTVCSession<SectorProbeRegistration>::Hooks;
    using Registration = SectorProbeRegistration;
    const NativeSessionOperations& o = operations;
    const NativeSessionContext c = std::move(context);
    Hooks hooks;
    hooks.registerSource = [op = o.registerSource, c](std::string password, Uuid requestID) {
        return op(c, std::move(password), requestID);
    };
    hooks.mountService = [op = o.mountService, c](Registration registration) { return op(c, std::move(registration)); };
    hooks.attachImage = [op = o.attachImage, c](StorageURL serviceURL, Registration registration) {
        return op(c, std::move(serviceURL), std::move(registration));
    };
    hooks.mountNativeVolumes = [op = o.mountNativeVolumes, c](NativeTVCImage image, Registration registration) {
        return op(c, std::move(image), std::move(registration));
    };
    auto detach = [c](auto op) -> decltype(hooks.detachImage) {
        if (!op) return {};
        return [op, c](std::optional<StorageURL> serviceURL, std::optional<NativeTVCImage> image,
                       Registration registration, std::optional<NativeTVCServiceIdentity> identity) {
            return op(c, std::move(serviceURL), std::move(image), std::move(registration), std::move(identity));
        };
    };
    auto unmount = [c](auto op) -> decltype(hooks.unmountService) {
        if (!op) return {};
        return [op, c](std::optional<StorageURL> serviceURL, Registration registration,
                       std::optional<NativeTVCServiceIdentity> identity) {
            return op(c, std::move(serviceURL), std::move(registration), std::move(identity));
        };
    };
    hooks.detachImage = detach(o.detachImage);
    hooks.unmountService = unmount(o.unmountService);
    hooks.retireRegistration = [op = o.retireRegistration, c](Registration registration) {
        return op(c, std::move(registration));
    };
    hooks.releaseSource = [op = o.releaseSource, c] { return op(c); };
    hooks.persist = [op = o.persist, c](NativeSessionSnapshot snapshot) { return op(c, std::move(snapshot)); };
    hooks.changed = [manager = c.manager](const NativeSessionSnapshot& snapshot) {
        logNativeSessionStage(*manager, snapshot);
    };
    if (c.binding->blockTransport) {
        hooks.transport = NativeTVCSession<SectorProbeRegistration>::TransportHooks{
            [op = o.attachTransport, c](Registration registration) { return op(c, std::move(registration)); },
            [op = o.detachTransport, c](std::optional<NativeTVCTransportImage> image, Registration registration) {
                return op(c, std::move(image), std::move(registration));
            }};
    }
    if (o.recoverRegistration) hooks.recoverRegistration = o.recoverRegistration;
    if (o.finalizeRegistration) {
        hooks.finalizeRegistration = [op = o.finalizeRegistration, c](Registration registration) {
            return op(c, std::move(registration));
        };
    }
    hooks.forcedDetachImage = detach(o.forcedDetachImage);
    hooks.forcedUnmountService = unmount(o.forcedUnmountService);
    return hooks;
}

QCoro::Task<NativeCloseOutcome> closeNativeSessionKeepingFailure(NativeTVCSession<SectorProbeRegistration>& session) {
    try {
        QCoro::Task<> closing = session.close(false);
        co_await std::move(closing);
    } catch (...) {
        co_return NativeCloseOutcome{std::current_exception()};
    }
    co_return NativeCloseOutcome{};
}

}  // namespace tessarine
