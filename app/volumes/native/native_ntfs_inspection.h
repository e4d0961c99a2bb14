#pragma once

// The read-only look at the NTFS metadata of a container whose native open
// failed: the container is unlocked in memory, the engine inspects its NTFS
// volume, the inspection is logged under the cancellation's diagnostic ID,
// and an NTFS cause the engine classified (an unfinished Windows journal,
// failed metadata checks) is answered as an NTFSOpenFailure. Nothing outlives
// the call but the log line: the disk and the descriptor are closed and the
// password bytes wiped however it ends.

#include <QCoro/QCoroTask>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "app/runtime/secret_string.h"
#include "engine/interface/errors/ntfs_open_failure.h"
#include "engine/interface/open/tvc_sector_open_cancellation.h"
#include "engine/interface/policy/storage_url.h"
#include "engine/interface/sources/storage_source_access.h"
#include "sector/tvc_sector_disk.h"
#include "sector/tvc_unlock_capabilities.h"

namespace tessarine {

// Blocking. None when the volume shows no NTFS problem. Throws
// CancellationError for a writable expected source (nothing is opened) and
// for a cancellation before or during the inspection;
// StorageSourceAccessError::changed when the file differs from the expected
// one before or after the inspection; the vetting's, the open's, the
// factors', the unlock's and the inspection's errors.
std::optional<NTFSOpenFailure> inspectNativeNTFS(const StorageURL& url, const StorageSourceAccess& expected,
                                                 std::string_view password, const TVCUnlockCapabilities& unlock,
                                                 const TVCSectorOpenCancellation& cancellation);

// The unlock of the inspection with the factors' descriptors: read-only, with
// the key block of the backup when one is given.
std::shared_ptr<TVCSectorDisk> openInspectionDisk(int32_t fd, std::span<const uint8_t> password,
                                                  const TVCSectorOpenCancellation& cancellation,
                                                  std::span<const int32_t> keyFiles,
                                                  std::optional<int32_t> headerBackup,
                                                  std::span<const int32_t> privateKeys);

// inspectNativeNTFS on the user-initiated pool, awaited on the main actor.
QCoro::Task<std::optional<NTFSOpenFailure>> runNativeNTFSInspection(
    StorageURL url, StorageSourceAccess expected, SecretString password, TVCUnlockCapabilities unlock,
    std::shared_ptr<const TVCSectorOpenCancellation> cancellation);

}  // namespace tessarine
