#pragma once

#include <cstdint>
#include <vector>

#include "engine/fsdrivers/fat/fat_types.h"

// Types a format may choose (FATFORMAT::types).
constexpr uint8_t FM_FAT = 0x01;  // FAT12 or FAT16
constexpr uint8_t FM_FAT32 = 0x02;
constexpr uint8_t FM_EXFAT = 0x04;
constexpr uint8_t FM_ANY = 0x07;
constexpr uint8_t FM_SFD = 0x08;  // no partition table: the volume starts at sector 0

struct FATFORMAT {
    uint8_t types = FM_ANY;
    uint8_t fatCount = 0;
    uint32_t alignSectors = 0;
    uint32_t rootEntries = 0;
    uint32_t clusterBytes = 0;
};

// Writes a new FAT12/16/32 or exFAT volume on the drive that path names
// ("N:"), behind an MBR or GPT unless FM_SFD is given. work (or, when none,
// an allocation of workBytes) holds the sectors as they are written.
FATRESULT f_format(const uint16_t* path, const FATFORMAT* options, void* work, uint32_t workBytes);

// Writes a partition table: one partition per size of the zero-ended list (a
// size up to 100 is a percentage), an MBR below 2^32 sectors, else a GPT.
FATRESULT f_partition(uint8_t drive, const uint64_t* sizes, uint8_t systemType, void* work);

// The exFAT up-case table in its compressed form, as 16-bit units.
std::vector<uint16_t> fatCompressedUpcaseTable();
// The exFAT checksum of the boot region and the up-case table (rotate right and add).
uint32_t fatExfatChecksum(uint32_t sum, const uint8_t* bytes, unsigned length, bool bootSector);
