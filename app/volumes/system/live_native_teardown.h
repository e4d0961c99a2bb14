#pragma once

// The live look-ups of a native session's teardown: the service volume's
// unmount and the decrypted image's detach prove mounts against the kernel's
// mount table.

#include <optional>
#include <string>
#include <vector>

#include "app/volumes/native/native_teardown_operations.h"
#include "app/volumes/system/kernel_mounts.h"

namespace tessarine {

// The raw service mount the query finds in one snapshot of the table (as
// lookupRawServiceMountIn finds and proves it), with the mount's ID and
// source as the table shows them; none when there is none.
std::optional<NativeTVCServiceMount> findRawServiceMountIn(const RawServiceMountQuery& query,
                                                           const std::vector<KernelMountTable::Entry>& snapshot,
                                                           const std::string& mountRoot);
// The same over a fresh scan and this user's mount root. Blocking.
std::optional<NativeTVCServiceMount> findRawServiceMount(const RawServiceMountQuery& query);

}  // namespace tessarine
