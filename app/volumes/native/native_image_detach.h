#pragma once

// The detach of a native session's decrypted image: the loop device attached
// over "disk.raw" of the session's raw service volume. The image is the one
// the session recorded, or, without a record, the one attached from the
// "disk.raw" of the session's proven service mount. A recorded image is
// proven to be the same device (disk sequence number and boot) before the
// image tool touches it; success means the tool lists no image of that
// "disk.raw" any more (within a few seconds of the detach), or never did.
//
// Errors: ESTALE for an image recorded with half an identity, a forced
// detach without a recorded image (both before any tool runs), several
// images of one "disk.raw", a match without a device or on another device
// than the recorded one, and a recorded identity that no longer holds; EBUSY
// when the tool fails or the image stays listed; the errors of the look-ups,
// the listing and the checkpoint.

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>

#include "app/volumes/native/native_teardown_operations.h"

namespace tessarine {

inline constexpr std::chrono::seconds kImageDetachTimeout{30};

// The body of `detachImage` (force false) and `forcedDetachImage`. On the
// block route an empty transport cell is filled from the transport receipt
// first.
QCoro::Task<void> detachImageDevice(NativeDiskQueries& host, NativeTeardownOperations& operations,
                                    NativeTeardownSession session, std::optional<StorageURL> serviceURL,
                                    std::optional<NativeTVCImage> image, SectorProbeRegistration registration,
                                    std::optional<NativeTVCServiceIdentity> identity, bool force);

}  // namespace tessarine
