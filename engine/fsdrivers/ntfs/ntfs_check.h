#pragma once

#include <cstdint>

#include "engine/contracts/ivolume.h"
#include "engine/fsdrivers/ntfs/ntfs_headers.h"

// Mounting an NTFS volume with the checker's preliminary and full checks.
// Findings go to the library's log and to process-wide counters; nothing is
// repaired.

enum NtfsMountResult : int32_t {
    kNtfsMounted = 0,
    kNtfsBootSectorUnreadable = 1,
    kNtfsMountRefused = 2,
    kNtfsDeviceUnavailable = 8,
};

// Mounts the NTFS file system of `volume`; read-only when bit 0 of `readOnly` is set.
int32_t _mountFS(ntfs_volume** out, iVolume* volume, uint8_t readOnly);
// Checks every record, then unmounts and frees the device; -1 for no volume.
int32_t _unMountFS(ntfs_volume* vol);

// Bytes of `clusters` clusters; INT64_MAX when that does not fit (cluster
// numbers and counts come from the boot sector).
s64 ntfs_cluster_bytes(const ntfs_volume* vol, s64 clusters);

void check_volume(ntfs_volume* vol);
void verify_mft_record(ntfs_volume* vol, int64_t record);
void reset_dirty(ntfs_volume* vol);
void setVolumeReadCachePriority(ntfs_device* dev, iVolume* volume, uint32_t priority);

// Counters over the whole process, never reset.
struct NtfsCheckCounters {
    unsigned errors;
    unsigned unsupported;
};
NtfsCheckCounters ntfs_check_counters();
