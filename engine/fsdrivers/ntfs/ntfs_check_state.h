#pragma once

#include <cstdint>

#include "engine/fsdrivers/ntfs/ntfs_headers.h"

// The checker's process-wide state. Mounts and unmounts are serialised by the
// engine-wide lock, so it has no lock of its own.
struct NtfsCheckState {
    unsigned errors = 0;
    unsigned unsupported = 0;
    int64_t currentRecord = 0;                 // shown in assertion messages
    runlist_element* mftRunlist = nullptr;     // $MFT/$DATA of the last mount
    runlist_element* bitmapRunlist = nullptr;  // $MFT/$BITMAP of the last mount
    uint8_t* mftBitmap = nullptr;
    int64_t bitmapRecords = 0;  // records the loaded bitmap describes
};

NtfsCheckState& ntfs_check_state();
