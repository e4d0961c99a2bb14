#pragma once

// The native steps of a process that may not attach a loop device and mount
// itself: the protection service attaches the decrypted image (the request
// carries a descriptor of the user's "disk.raw") and mounts its volume
// read-only for the user beside the service volume; the detach by the
// attachment's id undoes both. Main actor.

#include <QCoro/QCoroTask>

#include <optional>
#include <string>

#include "app/volumes/native/native_image_attach.h"

namespace tessarine {

class VolumeManager;

// The image the service attached, recording its attachment, and the volume
// it mounted.
struct NativeServiceAttachment {
    NativeTVCImage image;
    NativeTVCVolume volume;
};

// Proves the served bytes as the root attach does, then asks the service. A refusal is logged and thrown in words
// (NativeFailureInWords) with its POSIX code: EACCES for a storage the user may not read, EPERM without polkit's grant,
// EAGAIN when the user holds as many attachments as allowed, ENOTSUP for an image without a volume the kernel mounts,
// EIO otherwise.
QCoro::Task<NativeServiceAttachment> attachNativeImageThroughService(VolumeManager& manager,
                                                                     NativeFirstBlockCell firstBlock,
                                                                     StorageURL serviceURL, std::string name,
                                                                     SectorProbeRegistration registration);

// Asks the service to unmount and detach the image's attachment; done when
// the service holds it no more.
QCoro::Task<void> detachNativeImageThroughService(VolumeManager& manager, NativeTVCImage image,
                                                  SectorProbeRegistration registration);

}  // namespace tessarine
