#pragma once

// The live operations of a native session's teardown: the service volume's
// unmount and the decrypted image's detach prove mounts against the kernel's
// mount table. The record carries the mount host's members, the manager's
// `sleep`, activity log and checkpoint.

#include <optional>
#include <string>
#include <vector>

#include "app/volumes/native/native_teardown_operations.h"
#include "app/volumes/system/kernel_mounts.h"

namespace tessarine {

class VolumeManager;

// The raw service mount the query finds in one snapshot of the table (as
// lookupRawServiceMountIn finds and proves it), with the mount's ID and
// source as the table shows them; none when there is none.
std::optional<NativeTVCServiceMount> findRawServiceMountIn(const RawServiceMountQuery& query,
                                                           const std::vector<KernelMountTable::Entry>& snapshot,
                                                           const std::string& mountRoot);
// The same over a fresh scan and this user's mount root. Blocking.
std::optional<NativeTVCServiceMount> findRawServiceMount(const RawServiceMountQuery& query);

// The manager must outlive the record.
NativeTeardownOperations liveNativeTeardownOperations(VolumeManager& manager);

}  // namespace tessarine
