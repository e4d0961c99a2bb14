/*
 * Asks libblkid for the superblock type and label on an open descriptor, leaving both empty when
 * the probe cannot be set up or gives no single result.
 */
#include "platform/disks/volume_probe.h"

#include <blkid/blkid.h>

#include <memory>

namespace tessarine {

ProbedVolume probeVolume(int fd) {
    ProbedVolume probed;
    std::unique_ptr<blkid_struct_probe, void (*)(blkid_probe)> probe(blkid_new_probe(), blkid_free_probe);
    if (!probe || blkid_probe_set_device(probe.get(), fd, 0, 0) != 0) return probed;
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE);
    if (blkid_do_safeprobe(probe.get()) != 0) return probed;
    const char* value = nullptr;
    // The value belongs to the probe, so it is copied into the string before the probe is freed.
    if (blkid_probe_lookup_value(probe.get(), "TYPE", &value, nullptr) == 0 && value) probed.type = value;
    if (blkid_probe_lookup_value(probe.get(), "LABEL", &value, nullptr) == 0 && value) probed.label = value;
    return probed;
}

}  // namespace tessarine
