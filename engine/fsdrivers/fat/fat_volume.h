#pragma once

#include <cstdint>

#include "engine/fsdrivers/fat/fat_types.h"

// The driver's table of ten registered volumes, addressed by a path prefix
// "0:" to "9:" (no prefix: drive 0).
constexpr uint8_t kFatDriveCount = 10;

// Registers volume on the path's drive (none unregisters it); with mountNow
// the volume is searched and mounted at once.
FATRESULT fatfs_mount(FATFS* volume, const uint16_t* path, int mountNow);

// The first step of every path operation: consumes the drive prefix of
// *path, takes the volume lock and mounts the volume when needed. The lock
// is held on return for every result except FAT_INVALID_DRIVE,
// FAT_NOT_REGISTERED and FAT_LOCK_FAILED.
FATRESULT fatFindVolume(const uint16_t** path, FATFS** volume, uint8_t mode);
// Checks that an open object belongs to the current mount; on FAT_OK the
// volume lock is held.
FATRESULT fatValidateObject(FATOBJECT* object);
void fatUnlockVolume(FATFS* volume);

// The volume registered on drive, or none.
FATFS* fatRegisteredVolume(int drive);

// The drive a path's prefix names (the prefix is consumed), or -1 for a bad prefix.
int fatParseDrive(const uint16_t** path);

// Lends the volume its name and entry-set work buffers for one operation.
FATRESULT fatLendWorkBuffers(FATFS* volume);
void fatReturnWorkBuffers(FATFS* volume);

// Mounts the registered volume: partition search, boot-sector tests, layout.
FATRESULT fatMountVolume(FATFS* volume);
