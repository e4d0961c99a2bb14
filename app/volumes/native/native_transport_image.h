#pragma once

// The encrypted transport image: the opened container file attached as a raw
// disk with nothing mounted, and the two keychain records that prove which
// device was attached for which registration (the transport receipt, and the
// block binding the file-system extension reads). Ownership rules every step:
// a device is detached only when the records, the boot, the device's exact
// identity (its disk sequence number) and the image tool's facts all show it
// is the one attached for this registration, and only once the hand-over to
// the extension is closed. What cannot be proven is left alone; stale
// records are retired without touching a device.
//
// The entry points run on the main actor; every blocking step runs on the
// user-initiated pool and is awaited before the next.

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/tool_output.h"
#include "app/volumes/native/native_disk_queries.h"
#include "engine/interface/policy/storage_url.h"
#include "registry/hand_over_records.h"
#include "sector/native/native_tvc_records.h"

namespace tessarine {

// What the transport steps reach the world through besides the mount host's
// disk queries: the host's attach and detach, the volume manager's activity
// log, and blocking registry, keychain and block-device look-ups (the
// teardown's recalling of a recorded image asks none of the disk facts).
// LiveTransportRecords implements the blocking members with the live
// look-ups. The steps below hold the host and the operations by reference
// until their tasks end.
class NativeTransportOperations {
public:
    template <class T>
    using Task = QCoro::Task<T>;

    virtual ~NativeTransportOperations() = default;

    // The mount host's `attachImage` and `detachImage`.
    virtual Task<DiskImageAttachment> attachImage(DiskImageAttachRequest request) = 0;
    virtual Task<DiskToolAnswer> detachImage(std::string device, bool force,
                                             std::optional<std::chrono::nanoseconds> timeout) = 0;
    // One line of the volume manager's activity log.
    virtual void log(std::string line) = 0;

    // Blocking members (called on the pool, never on the main thread).
    virtual void verifySource(StorageURL url, SectorProbeRegistration registration) = 0;
    virtual SectorProbeBlockIdentity blockIdentity(std::string bsdName) = 0;
    virtual Uuid currentBootSession() = 0;
    virtual bool retireExitedClaimant(SectorProbeRegistration registration) = 0;
    virtual void storeTransportReceipt(SectorProbeBlockBinding binding) = 0;
    virtual void storeBlockBinding(SectorProbeBlockBinding binding) = 0;
    virtual std::optional<SectorProbeBlockBinding> loadTransportReceipt(SectorProbeRegistration registration) = 0;
    virtual void removeBlockBinding(SectorProbeBlockBinding binding) = 0;
    virtual void removeTransportReceipt(SectorProbeBlockBinding binding) = 0;
    virtual void retirePreviousBootBinding(SectorProbeBlockBinding binding, Uuid currentBoot) = 0;
};

inline constexpr std::chrono::seconds kTransportAttachTimeout{60};
inline constexpr std::chrono::seconds kTransportDetachTimeout{30};

// The block identity of a transport image: ESTALE unless its device is
// "/dev/" and a whole disk name the registry accepts, it has a boot session
// and a registry entry ID other than 0. No input or output.
SectorProbeBlockIdentity transportBlockIdentity(const NativeTVCTransportImage& image);

// Blocking: the container file is still the registered source (the source
// inspection's errors, the open's POSIX error, ESTALE for another file).
void verifyTransportSource(const StorageURL& url, const SectorProbeRegistration& registration);

// Attaches the container raw and read-only when the registration is, writes
// the receipt and then the binding, and logs the attach. EBUSY when the image
// tool lists the container already; EIO when the attach fails or names no
// device; the errors of the source check, the verification, the identity and
// the record writes. When a step after the attach fails before the receipt
// is stored, the device just attached is detached again (when its identity
// is still the one read right after the attach) before the error is thrown.
QCoro::Task<NativeTVCTransportImage> attachTransportImage(NativeDiskQueries& host,
                                                          NativeTransportOperations& operations, StorageURL url,
                                                          SectorProbeRegistration registration);

// The image tool must list exactly one image of the container, on `device`;
// the device's facts must be the whole unmounted image of the
// registered length and writability; answers the image with its current
// identity (ESTALE when `expected` is given and differs).
QCoro::Task<NativeTVCTransportImage> verifyAttachedTransportImage(NativeDiskQueries& host,
                                                                  NativeTransportOperations& operations, StorageURL url,
                                                                  std::string device,
                                                                  SectorProbeRegistration registration,
                                                                  std::optional<NativeTVCTransportImage> expected);
NativeTVCTransportImage transportImageFromDiskInfo(NativeTransportOperations& operations, const DiskFacts& info,
                                                   const std::string& device, const StorageURL& url,
                                                   const SectorProbeRegistration& registration,
                                                   const std::optional<NativeTVCTransportImage>& expected);

// The image the transport receipt records, or none without a receipt.
QCoro::Task<std::optional<NativeTVCTransportImage>> recordedTransportImage(NativeTransportOperations& operations,
                                                                           StorageURL url,
                                                                           SectorProbeRegistration registration);

// Detaches the session's transport image (given, else the recorded one) when
// it is provably still this registration's, and retires both records.
// Outcomes: ESTALE for a given image the receipt contradicts, for an
// attachment of the container without a receipt, and for a medium of the
// recorded identity that is not an attached image; EBUSY while the hand-over
// is open, and when the detach fails or the same medium survives it; the
// records stay in each of those cases.
QCoro::Task<void> detachTransportImage(NativeDiskQueries& host, NativeTransportOperations& operations,
                                       std::optional<NativeTVCTransportImage> image, StorageURL url,
                                       SectorProbeRegistration registration);

// The activity-log lines of the transport steps.
inline constexpr const char* kTransportRetiredLine =
    "retired encrypted outer image and exact boot/media binding; physical devices untouched";
inline constexpr const char* kTransportPreviousBootLine =
    "retired previous-boot transport metadata without touching current devices";

}  // namespace tessarine
