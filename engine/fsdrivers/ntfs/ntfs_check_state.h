#pragma once

#include <cstdint>

#include "engine/fsdrivers/ntfs/ntfs_headers.h"

// The checker's process-wide state. Mounts and unmounts are serialised by the
// engine-wide lock, so it has no lock of its own.
struct NtfsCheckState {
    unsigned errors = 0;
    unsigned unsupported = 0;
    int64_t currentRecord = 0;  // shown in assertion messages
};

NtfsCheckState& ntfs_check_state();

// What the checker loaded for one mounted volume, from its mount to its
// unmount: each volume's unmount check reads its own $MFT bitmap.
struct NtfsVolumeCheck {
    runlist_element* mftRunlist = nullptr;     // $MFT/$DATA
    runlist_element* bitmapRunlist = nullptr;  // $MFT/$BITMAP
    uint8_t* mftBitmap = nullptr;
    int64_t bitmapRecords = 0;  // records the loaded bitmap describes
};

// The check data of the volume whose device reads `source` (its iVolume,
// ntfs_device_volume), made empty on first use; forgetting frees it.
NtfsVolumeCheck& ntfs_volume_check(const void* source);
void ntfs_volume_check_forget(const void* source);
