#pragma once

#include <cstdint>

#include "engine/fsdrivers/fat/fat_chain.h"
#include "engine/fsdrivers/fat/fat_types.h"

// The driver's operations on files, directories and paths. Every one runs
// under the volume lock and returns a FATRESULT.

// Bits of FATFILE::mode besides the caller's FAT_READ and FAT_WRITE.
constexpr uint8_t kFileModified = 0x40;
constexpr uint8_t kFileBufferDirty = 0x80;

// An open file.
struct FATFILE : FATOBJECT {
    uint8_t mode = 0;
    uint8_t error = 0;  // latched by an earlier call
    uint64_t position = 0;
    uint32_t cluster = 0;  // cluster of the byte before position (the first cluster at 0)
    // Where the file stood before its last move (position and cluster as
    // above): reads that arrive a little out of order start from here rather
    // than walk the chain from its first cluster.
    uint64_t hintPosition = 0;
    uint32_t hintCluster = 0;
    // The clusters read in order since the last move, watched for a loop.
    FatLoopCheck readLoop;
    uint64_t sector = 0;  // sector held in buffer; 0 = none
    uint64_t entrySector = 0;
    uint8_t* entry = nullptr;
    // exFAT: bytes from here to size were never written and read as zeros.
    uint64_t validLength = 0;
    uint8_t buffer[kFatSectorSize] = {};
};

FATRESULT f_open(FATFILE* file, const uint16_t* path, uint8_t mode);
// Opens, without a path, the entry a directory scan reads next from `before`
// (a copy of the scan taken before it read the entry): how entries whose names
// no path can hold stay reachable. Existing files only.
FATRESULT f_openfound(FATFILE* file, const FATDIR* before, uint8_t mode);
FATRESULT f_read(FATFILE* file, void* buffer, uint32_t count, uint32_t* done);
// Where the next count bytes lie, when the file's volume is read-only and they
// lie below the valid length in its first cluster, or anywhere in an exFAT
// file whose clusters follow one another: their sectors, the first and how
// many. False otherwise; f_read reads them either way.
bool f_datarun(FATFILE* file, uint32_t count, uint64_t* sector, uint64_t* sectors);
FATRESULT f_write(FATFILE* file, const void* buffer, uint32_t count, uint32_t* done);
// Moves to an absolute offset; a writable file grows when the offset lies past its end.
FATRESULT f_seek(FATFILE* file, uint64_t offset);
FATRESULT f_truncate(FATFILE* file);
FATRESULT f_sync(FATFILE* file);
FATRESULT f_close(FATFILE* file);
// Sets the last-access date (a FAT date-time value; 0 = now).
FATRESULT f_setaccess(FATFILE* file, uint32_t dateTime);

FATRESULT f_opendir(FATDIR* directory, const uint16_t* path);
// The next entry into info (an empty long name at the end); no info rewinds.
FATRESULT f_readdir(FATDIR* directory, FATFILEINFO* info);
FATRESULT f_closedir(FATDIR* directory);

FATRESULT f_stat(const uint16_t* path, FATFILEINFO* info);
FATRESULT f_remove(const uint16_t* path);
FATRESULT f_makedir(const uint16_t* path);
FATRESULT f_rename(const uint16_t* oldPath, const uint16_t* newPath);
FATRESULT f_setattr(const uint16_t* path, uint8_t attributes, uint8_t mask);
// Sets the modification date and time to info's fileDate and fileTime.
FATRESULT f_settime(const uint16_t* path, const FATFILEINFO* info);
