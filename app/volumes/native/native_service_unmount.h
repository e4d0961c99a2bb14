#pragma once

// The unmount of a native session's raw service volume ("<mount root>/
// Tessarine RAW <UUID>", which serves "disk.raw"). Nothing is unmounted that
// is not proven to be the session's own: the mount is found again before and
// after every attempt and checked against the registration, the recorded
// identity and the expected source; each attempt proves it once more for its
// route and then runs the unmount tool. At most three attempts, one second
// apart; success only when a last look finds no raw mount of the session.
//
// Errors: ESTALE for a forced unmount without a recorded identity, before
// anything runs; EBUSY while the mount stays (a failed unmount counts as busy and is
// retried); ETIMEDOUT when the unmount ran out of time (not retried); ESTALE
// when the mount, the transport image or its identity is not the session's;
// the flush's POSIX error; the look-up's and the checkpoint's errors.

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>
#include <string>

#include "app/volumes/native/native_teardown_operations.h"

namespace tessarine {

inline constexpr std::chrono::seconds kServiceUnmountPause{1};
inline constexpr int kServiceUnmountAttempts = 3;

// The body of `unmountService` (forced false) and `forcedUnmountService`.
QCoro::Task<void> unmountServiceVolume(NativeTeardownOperations& operations, NativeTeardownSession session,
                                       std::optional<StorageURL> serviceURL, SectorProbeRegistration registration,
                                       std::optional<NativeTVCServiceIdentity> identity, bool forced);

// One attempt on the mount at `live`. Block route: a writable session of the
// full edition, unforced, first flushes "disk.raw"; the transport image must
// still be the recorded block device and the mount's source; then the
// host's `unmountVolume`. Path route: the mount's source must be the
// container; then its `unmountVolumeAndFolder`. A failed unmount is logged.
QCoro::Task<void> attemptServiceUnmount(NativeTeardownOperations& operations, NativeTeardownSession session,
                                        SectorProbeRegistration registration, bool forced, StorageURL live,
                                        std::optional<NativeTVCServiceIdentity> identity);

// Blocking proofs of one attempt, ESTALE on any mismatch: the mount at
// `live` is the session's (as the query asks) and its source is the
// transport's whole disk, or the container's path.
void verifyBlockServiceMount(NativeTeardownOperations& operations, const RawServiceMountQuery& query,
                             const NativeTVCTransportImage& transport);
void verifyPathServiceMount(NativeTeardownOperations& operations, const RawServiceMountQuery& query,
                            const StorageURL& containerURL);

}  // namespace tessarine
