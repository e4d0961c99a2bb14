#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/interface/values/uuid.h"
#include "platform/disks/block_devices.h"
#include "platform/disks/boot_session.h"

namespace tessarine::SectorProbeRegistry {

// The identifier of the current boot (the kernel's boot_id). Throws POSIX
// EDEADLK on the main thread, ESTALE when the kernel's text is no UUID, and
// the error of a failed read (EIO for an unknown number).
Uuid currentBootSessionUUID(const char* bootIDPath = kBootIDPath);

// The block device with that kernel name, or none when there is none.
std::optional<BlockDeviceEntry> bsdNameMatching(std::string_view bsdName,
                                                const std::string& sysBlockRoot = kSysBlockClassPath);

// The whole disks that a hand-over names on this system: "loop" followed by
// one or more ASCII digits, at most 32 bytes. Partitions are refused.
bool isValidBSDName(std::string_view name);

}  // namespace tessarine::SectorProbeRegistry
