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
