#pragma once

// The decrypted image of a native session attached as a disk: the raw
// service volume's "disk.raw" is first proved to serve the very bytes the
// registration decrypted, then attached with nothing mounted, found again in
// the image tool's list and identified; and the hook that mounts the inner
// volumes of that disk. The entry points run on the main actor; every
// blocking step runs on the user-initiated pool and is awaited.

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/volumes/native/native_disk_queries.h"
#include "app/volumes/native/native_image_volumes.h"
#include "engine/interface/policy/storage_url.h"
#include "registry/hand_over_records.h"
#include "sector/native/native_tvc_records.h"

namespace tessarine {

// The first decrypted block the registration left for the proof; emptied by
// a successful proof.
using NativeFirstBlockCell = std::shared_ptr<std::optional<std::vector<uint8_t>>>;

// What the attach reaches the world through besides the mount host's disk
// queries: the host's `attachImage`, the volume manager's checkpoint, the
// engine's diagnostics and the block devices; LiveNativeImageAttachOperations
// is the live implementation. The attach holds the host and the operations by
// reference until its task ends.
class NativeImageAttachOperations {
public:
    template <class T>
    using Task = QCoro::Task<T>;

    virtual ~NativeImageAttachOperations() = default;

    virtual Task<DiskImageAttachment> attachImage(DiskImageAttachRequest request) = 0;
    // Does nothing for a manager without a checkpoint.
    virtual Task<void> checkpoint(std::string stage, Uuid requestID) = 0;

    // Blocking members (called on the pool, never on the main thread).
    // The engine's open-diagnostics line of the attach (request, status,
    // read-only, matching images).
    virtual void logAttachment(Uuid requestID, int32_t status, bool readOnly, std::optional<int64_t> matching) = 0;
    virtual SectorProbeBlockIdentity blockIdentity(std::string bsdName) = 0;
};

inline constexpr std::chrono::seconds kNativeImageAttachTimeout{60};

// The `attachImage` hook: proves the served bytes (when the cell holds a
// block; EIO when they differ, before anything is attached), attaches
// "disk.raw" under the service URL raw and unmounted (read-only on request),
// and answers the one attached image of that path with its identity. EIO for
// a failed attach or not exactly one image of the path, or one without a
// device; the errors of the proof's reads, the list, the identity and the
// checkpoint ("image-attached"). An image attached before a later failure
// stays for the session's clean-up.
QCoro::Task<NativeTVCImage> attachNativeImage(NativeDiskQueries& host, NativeImageAttachOperations& operations,
                                              NativeFirstBlockCell firstBlock, bool readOnly, StorageURL serviceURL,
                                              SectorProbeRegistration registration);

// Blocking: whether the first bytes of the raw image (as many as `expected`
// holds) are exactly `expected`; false when nothing could be read. The
// open's and the read's errors are thrown.
bool verifyDecryptedFirstBlock(const StorageURL& rawImage, const std::vector<uint8_t>& expected);

// Blocking: the image record of a device entry ("/dev/loopN") and its raw
// image, with the device's identity now (its errors thrown).
NativeTVCImage makeNativeImage(
    const std::string& device, const StorageURL& rawImage,
    const std::function<SectorProbeBlockIdentity(std::string)>& blockIdentity = SectorProbeBlockIdentity::forDevice);

// The `mountNativeVolumes` hook: the image's volumes mounted at the
// registration's base names, then the checkpoint ("native-mounted").
QCoro::Task<std::vector<NativeTVCVolume>> mountNativeVolumes(NativeDiskQueries& host,
                                                             NativeImageVolumeOperations& operations, bool audit,
                                                             bool readOnly, NativeTVCImage image,
                                                             SectorProbeRegistration registration);

}  // namespace tessarine
