#pragma once

// Finds the raw service volume of a native session ("<mount root>/Tessarine
// RAW <UUID>", served by tessarinefs) in the kernel's mount table and proves
// that it is the expected one. Reads only; every mismatch is POSIX ESTALE and
// a missing mount is none.

#include <optional>
#include <string>
#include <vector>

#include "app/volumes/native/raw_service_mount_query.h"
#include "app/volumes/system/kernel_mounts.h"
#include "base/values/uuid.h"
#include "engine/interface/policy/storage_url.h"
#include "sector/native/native_tvc_records.h"

namespace tessarine {

// Over one snapshot of the table and the mount root: the mount point as a
// file URL, or none. ESTALE for two matches, an expected point that is not
// this request's, a mount that is not tessarinefs's, not "nobrowse"
// (noexec), of the other read-only state, of another identity or source, or
// a mount point that fails the private check.
std::optional<StorageURL> lookupRawServiceMountIn(const RawServiceMountQuery& query,
                                                  const std::vector<KernelMountTable::Entry>& snapshot,
                                                  const std::string& mountRoot);

// The same over a fresh scan of the table (its errors passed on) and this
// user's mount root. Blocking.
std::optional<StorageURL> lookupRawServiceMount(const RawServiceMountQuery& query);

}  // namespace tessarine
