#pragma once

#include <cstdint>

#include "engine/contracts/ivolume.h"

// Where the NTFS partition lies in a volume, in bytes.
struct NtfsPartition {
    int64_t start;
    int64_t length;
    uint32_t bytesPerSector;  // from the NTFS boot sector
};

// Looks for an NTFS boot sector at the start of the volume, behind the first
// MBR entry, or behind a GPT entry. False when there is none or a read fails.
bool ntfs_locate_partition(iVolume& volume, NtfsPartition& partition);

// The sector ends with 0xAA55, holds the NTFS identifier at byte 3 and no FAT type at byte 82.
bool ntfs_is_boot_sector(const uint8_t* sector);
