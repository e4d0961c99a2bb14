#pragma once

// Small checks the native open, teardown and retirement paths share: that a
// recorded decrypted image still is the device it names, the file system of
// one device from its facts, and whether the hand-over of a
// registration to the file-system extension is closed.

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/disks/native_disk_inventory.h"
#include "registry/hand_over_records.h"
#include "sector/native/native_tvc_records.h"

namespace tessarine {

// The folder of device nodes that recorded images name their devices under.
inline constexpr std::string_view kNativeDevicePrefix = "/dev/";

// Proves that the image's device still carries the recorded disk sequence
// number in the recorded boot. An image recorded with neither passes without
// a lookup; one recorded in part, or whose device now is another disk or
// belongs to another boot, is ESTALE; the lookup's errors are passed on
// (EDEADLK on the main thread, ENOENT for a device that is gone).
void checkNativeImageIdentity(const NativeTVCImage& image);

// The same check on a pool thread of user-initiated priority, awaited on the
// main actor.
QCoro::Task<void> verifyNativeImageIdentity(NativeTVCImage image);

// The file system of one device from its facts, mounted devices allowed;
// the device ("/dev/loopN[pM]", or "/dev/" and a kernel name) is fixed when
// the operation is made. Throws what the inventory throws.
using NativeFileSystemReader = std::function<std::optional<TVCNativeDiskInventory::FileSystem>(const DiskFacts& facts)>;
NativeFileSystemReader nativeDeviceFileSystem(std::string device);
NativeFileSystemReader nativeBSDNameFileSystem(std::string bsdName);

// Whether the registration's hand-over is closed now: the registry retires
// the claim of a claimant that is provably gone, and without a worker receipt
// asks noClaimingWorkerSurvives. Blocking (EDEADLK on the main thread);
// callers treat false as EBUSY.
bool retireExitedClaimantHook(const SectorProbeRegistration& registration);

// True, with one line in the system log, when no file-system extension
// process of the registration's owner runs; false while one does.
bool noClaimingWorkerSurvives(const SectorProbeRegistration& registration);

}  // namespace tessarine
