/*
 * Declares the set of steps that the native open and recovery run through, as
 * LiveNativeSessionNeighbour passes one object of this type to both. The order matters where steps
 * share cells: registration leaves the first block that the image attach checks, and the attach
 * may leave the volume that the mount step returns.
 */
#pragma once

// The application's native session operations: every hook of a session runs
// the native route's step over the manager's live system (its tools, mount
// host, protection service, sleep and optional checkpoint) and the session's
// own cells.

#include <optional>
#include <string>
#include <vector>

#include "app/volumes/native/route/native_session_hooks.h"

namespace tessarine {

// Has no fields of its own, so one object can serve several sessions; what belongs to a session
// arrives in its context.
class LiveNativeSessionOperations final : public NativeSessionOperations {
public:
    Task<Registration> registerSource(Context context, std::string password, Uuid requestID) override;
    Task<NativeTVCServiceMount> mountService(Context context, Registration registration) override;
    // Through the protection service where the route attaches there.
    Task<NativeTVCImage> attachImage(Context context, StorageURL serviceURL, Registration registration) override;
    // For an image attached by the service, pass the same context as attachImage: the volume is
    // taken from its cells and not mounted again.
    Task<std::vector<NativeTVCVolume>> mountNativeVolumes(Context context, NativeTVCImage image,
                                                          Registration registration) override;
    // The image's attachment id, not the route's current setting, decides who detaches it.
    Task<void> detachImage(Context context, std::optional<StorageURL> serviceURL, std::optional<NativeTVCImage> image,
                           Registration registration, std::optional<NativeTVCServiceIdentity> identity) override;
    Task<void> unmountService(Context context, std::optional<StorageURL> serviceURL, Registration registration,
                              std::optional<NativeTVCServiceIdentity> identity) override;
    Task<void> retireRegistration(Context context, Registration registration) override;
    Task<void> releaseSource(Context context) override;
    Task<void> persist(Context context, NativeSessionSnapshot snapshot) override;
    Task<NativeTVCTransportImage> attachTransport(Context context, Registration registration) override;
    // With no image given, the one stored by attachTransport is used.
    Task<void> detachTransport(Context context, std::optional<NativeTVCTransportImage> image,
                               Registration registration) override;
    bool hasRecoverRegistration() const override { return true; }
    // Takes only the request id, as no session context is needed to look up a registration.
    Task<std::optional<Registration>> recoverRegistration(Uuid requestID) override;
    bool hasFinalizeRegistration() const override { return true; }
    Task<void> finalizeRegistration(Context context, Registration registration) override;
    bool hasForcedTeardown() const override { return true; }
    Task<void> forcedDetachImage(Context context, std::optional<StorageURL> serviceURL,
                                 std::optional<NativeTVCImage> image, Registration registration,
                                 std::optional<NativeTVCServiceIdentity> identity) override;
    Task<void> forcedUnmountService(Context context, std::optional<StorageURL> serviceURL, Registration registration,
                                    std::optional<NativeTVCServiceIdentity> identity) override;
    bool hasImageVolumes() const override { return true; }
    Task<std::vector<NativeTVCVolume>> mountImageVolumes(VolumeManager& manager, NativeTVCImage image, bool readOnly,
                                                         bool mount, std::optional<std::string> baseName) override;
    StorageURL recordURL(Uuid requestID) override;
};

}  // namespace tessarine
