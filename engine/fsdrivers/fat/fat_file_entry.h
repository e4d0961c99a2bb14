#pragma once

#include <cstdint>

#include "engine/fsdrivers/fat/fat_types.h"

// Fields of a FAT short entry.
constexpr unsigned kFatCreatedTime = 14;
constexpr unsigned kFatCreatedDate = 16;
constexpr unsigned kFatAccessDate = 18;
constexpr unsigned kFatModifiedTime = 22;
constexpr unsigned kFatModifiedDate = 24;

// Fields of an exFAT entry set (file entry, then the stream extension at 32).
constexpr unsigned kExfatCreated = 8;
constexpr unsigned kExfatModified = 12;
constexpr unsigned kExfatAccessed = 16;
constexpr unsigned kExfatModified10ms = 21;
constexpr unsigned kExfatStreamFlags = 33;
constexpr unsigned kExfatNameLength = 35;
constexpr unsigned kExfatNameHash = 36;
constexpr unsigned kExfatValidLength = 40;
constexpr unsigned kExfatFirstCluster = 52;
constexpr unsigned kExfatDataLength = 56;

// The offset under which the object a scan found is known in the open-object
// table: its short entry (FAT) or the start of its entry set (exFAT).
inline uint32_t fatEntryKey(const FATDIR* directory) {
    return directory->volume->fsType == FS_EXFAT ? directory->setOffset : directory->entryOffset;
}

// Attributes of the entry a scan found (its sector in the window, or its set loaded).
inline uint8_t fatEntryAttributes(const FATDIR* directory) {
    if (directory->volume->fsType == FS_EXFAT) return static_cast<uint8_t>(ld16(directory->volume->entrySetBuffer + 4));
    return directory->entry[11];
}
