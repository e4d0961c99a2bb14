#pragma once

// Before a native mount is retired from outside its application: no other
// live native session may have its container on one of the volumes going
// away. The sessions are found through their records, not through any
// process's tables, so that sessions of every process count.

#include <string>
#include <vector>

#include "app/volumes/native/native_session_store.h"
#include "app/volumes/system/kernel_mounts.h"

namespace tessarine {

// Throws MountError::ejectFailed (the mount's last path component, "Close
// the encrypted storages opened from this volume first.") when a record in
// the folder of `recordURL`, other than the snapshot's own and not closed,
// has its container on a volume of the snapshot that `table` shows mounted
// as recorded. ESTALE when a recorded mount point is ambiguous or holds
// another source or type; the listing's and the record reader's errors.
// Blocking.
void ensureNoDependentNativeStorages(const NativeSessionSnapshot& snapshot, const StorageURL& recordURL,
                                     const StorageURL& mountURL, const std::vector<KernelMountTable::Entry>& table);
// The same over a fresh scan of the mount table (its error is thrown).
void ensureNoDependentNativeStorages(const NativeSessionSnapshot& snapshot, const StorageURL& recordURL,
                                     const StorageURL& mountURL);

// `path` without empty, "." and ".." pieces, lexically: ".." above the root
// of an absolute path is dropped, above a relative one kept; an empty path
// stays empty and an empty relative result is ".".
std::string lexicallyNormalPath(const std::string& path);

}  // namespace tessarine
