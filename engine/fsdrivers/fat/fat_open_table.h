#pragma once

#include <cstdint>
#include <mutex>

#include "engine/fsdrivers/fat/fat_types.h"

// The process-wide table of open files and directory searches, shared by all
// volumes. Its changes and the mount counter are kept apart by one guard
// taken inside the volume lock.
constexpr unsigned kFatOpenTableSize = 100;
constexpr uint16_t kFatOpenExclusive = 0x100;

struct FATOPENENTRY {
    FATFS* volume;
    uint32_t directoryCluster;
    uint32_t entryOffset;
    uint16_t count;
};

extern FATOPENENTRY fatOpenTable[kFatOpenTableSize];
extern std::mutex fatSharedGuard;

// Drops every entry of the volume.
void fatOpenTableForget(FATFS* volume);
// The next value of the process-wide mount counter (wraps at 65536).
uint16_t fatNextMountId();

// Searches are keyed by their directory's own first cluster and this offset,
// which no directory entry can have, so they never meet a file's key.
constexpr uint32_t kFatSearchKey = 0xFFFFFFFF;

// Whether an object may be opened with mode: FAT_LOCKED when it is open for
// writing, or open at all and mode asks for more than reading;
// FAT_TOO_MANY_OPEN when it is not open and no entry is free.
FATRESULT fatOpenTableCheck(FATFS* volume, uint32_t directoryCluster, uint32_t entryOffset, uint8_t mode);
bool fatOpenTableContains(FATFS* volume, uint32_t directoryCluster, uint32_t entryOffset);
bool fatOpenTableHasRoom();
// Counts one more opener (writers exclusively); the 1-based slot, or 0 when
// the table is full or a writer meets an entry already counted.
uint32_t fatOpenTableEnter(FATFS* volume, uint32_t directoryCluster, uint32_t entryOffset, bool writing);
FATRESULT fatOpenTableRelease(uint32_t slot);
