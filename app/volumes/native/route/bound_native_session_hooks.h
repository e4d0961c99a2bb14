/*
 * Adapts the hook interface a native session calls to the shared operations, so that the session
 * never has to carry the manager, the binding or the cells itself. A hook takes just what the
 * session knows, such as the registration or the request ID, and the stored context supplies the
 * rest. The has... queries go with the optional hooks and tell the session whether such a step
 * exists for it.
 */
#pragma once

// The hooks of one session: each calls its operation with the session's
// context; the transport pair only with block transport, and the optional
// steps only where the operations have them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/volumes/native/route/native_session_hooks.h"

namespace tessarine {

class BoundNativeSessionHooks final : public NativeTVCSession<SectorProbeRegistration>::Hooks {
public:
    using Registration = SectorProbeRegistration;
    using Snapshot = NativeSessionSnapshot;
    template <class T>
    using Task = QCoro::Task<T>;

    // The operations are shared: a session the manager keeps outlives the
    // open that bound it.
    BoundNativeSessionHooks(std::shared_ptr<NativeSessionOperations> operations, NativeSessionContext context);

    // Arguments come by value, as a suspended task must not depend on objects its caller may have
    // dropped by then.
    Task<Registration> registerSource(std::string password, Uuid requestID) override;
    Task<NativeTVCServiceMount> mountService(Registration registration) override;
    Task<NativeTVCImage> attachImage(StorageURL serviceURL, Registration registration) override;
    Task<std::vector<NativeTVCVolume>> mountNativeVolumes(NativeTVCImage image, Registration registration) override;
    // The URL, the image and the identity may be absent, so a session that never obtained them can
    // still ask for this step; the registration is required.
    Task<void> detachImage(std::optional<StorageURL> serviceURL, std::optional<NativeTVCImage> image,
                           Registration registration, std::optional<NativeTVCServiceIdentity> identity) override;
    Task<void> unmountService(std::optional<StorageURL> serviceURL, Registration registration,
                              std::optional<NativeTVCServiceIdentity> identity) override;
    Task<void> retireRegistration(Registration registration) override;
    Task<void> releaseSource() override;
    Task<void> persist(Snapshot snapshot) override;
    // A plain call, not a task: it has finished with the snapshot when it returns, so a reference
    // is enough.
    void changed(const Snapshot& snapshot) override;
    // The operations have no query for this one, because block transport is chosen per session by
    // a flag in the binding.
    bool hasTransport() const override;
    Task<NativeTVCTransportImage> attachTransport(Registration registration) override;
    Task<void> detachTransport(std::optional<NativeTVCTransportImage> image, Registration registration) override;
    bool hasRecoverRegistration() const override;
    Task<std::optional<Registration>> recoverRegistration(Uuid requestID) override;
    bool hasFinalizeRegistration() const override;
    Task<void> finalizeRegistration(Registration registration) override;
    bool hasForcedTeardown() const override;
    Task<void> forcedDetachImage(std::optional<StorageURL> serviceURL, std::optional<NativeTVCImage> image,
                                 Registration registration, std::optional<NativeTVCServiceIdentity> identity) override;
    Task<void> forcedUnmountService(std::optional<StorageURL> serviceURL, Registration registration,
                                    std::optional<NativeTVCServiceIdentity> identity) override;

private:
    std::shared_ptr<NativeSessionOperations> operations_;
    // Copies of the context share one binding and one set of cells, since both are shared
    // pointers. The manager is a raw pointer and must outlive these hooks.
    NativeSessionContext context_;
};

}  // namespace tessarine
