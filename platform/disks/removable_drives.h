#pragma once

#include <cstdint>
#include <string>

namespace tessarine {

// Whether block device `device` (a partition or a whole disk) lies on a drive
// that is carried away: its disk says "removable" (a card reader, a stick), or
// it hangs off a USB bus (USB disks mostly call themselves fixed). False for a
// device sysfs does not know. `sysRoot` is "/sys" but in tests.
bool isRemovableDrive(uint64_t device, const std::string& sysRoot = "/sys");

}  // namespace tessarine
