/*
 * Answers the two machine questions either from the host name alone, with no mounts bound, or
 * live, with a fresh mount table scan for each presence check.
 */
#include "app/volumes/system/machine_facts.h"

#include <unistd.h>

#include <cerrno>

#include "app/volumes/system/kernel_mounts.h"
#include "app/volumes/system/system_adapters.h"
#include "base/errors/platform_error.h"

namespace tessarine {

std::string UnboundMachineFacts::computerName() {
    char name[256] = {};
    // One byte of the zeroed buffer is held back, so a name cut at 255 bytes still ends in NUL.
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
    return "Mac";
}

bool UnboundMachineFacts::nativeVolumePresent(const NativeTVCVolume&) { throw PlatformError::posix(ENOTSUP); }

// Unqualified, this call would find the member itself and recurse without end.
std::string LiveMachineFacts::computerName() { return tessarine::computerName(); }

bool LiveMachineFacts::nativeVolumePresent(const NativeTVCVolume& volume) {
    return KernelMountTable::volumePresent(volume, KernelMountTable::scan());
}

}  // namespace tessarine
