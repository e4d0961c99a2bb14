#pragma once

#include <cstdint>

// Values shared by every file system behind iFileSystem.

// File times: ticks of 100 ns since 1601-01-01 00:00 UTC; 0 means unset.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;
constexpr uint64_t kFileTimeTicksPerSecond = 10000000ULL;

// Attribute bits (the FAT/NTFS ones). A file object's 0xFFFFFFFF means "no change asked".
constexpr uint32_t kFileAttributeReadOnly = 0x01;
constexpr uint32_t kFileAttributeHidden = 0x02;
constexpr uint32_t kFileAttributeSystem = 0x04;
constexpr uint32_t kFileAttributeDirectory = 0x10;
constexpr uint32_t kFileAttributeArchive = 0x20;
// Set by the file system on an entry it lists but cannot serve (a torn
// record, an entry set that fails its checksum): the name stays visible and
// the item answers the disk error, so nothing after it vanishes.
constexpr uint32_t kFileAttributeDamaged = 0x80000000;
constexpr uint32_t kFileAttributesUnset = 0xFFFFFFFF;

// Open flags of openFile and openFoundFile.
constexpr uint32_t kOpenRead = 0x01;
constexpr uint32_t kOpenWrite = 0x02;
constexpr uint32_t kOpenReadAlternate = 0x04;
constexpr uint32_t kOpenAlways = 0x10;
constexpr uint32_t kOpenCreateNew = 0x20;
constexpr uint32_t kOpenCreateAlways = 0x40;

// Seek modes; any other value counts as kSeekSet.
constexpr int32_t kSeekSet = 0;
constexpr int32_t kSeekCurrent = 1;
constexpr int32_t kSeekEnd = 2;

// getFileSystemType codes.
constexpr int32_t kFileSystemNone = -1;
constexpr int32_t kFileSystemArchive = 0;
constexpr int32_t kFileSystemNTFS = 1;
constexpr int32_t kFileSystemFAT12 = 2;
constexpr int32_t kFileSystemFAT16 = 3;
constexpr int32_t kFileSystemFAT32 = 4;
constexpr int32_t kFileSystemExFAT = 5;

// unMountFSSave's answer while searches or files are still open.
constexpr int32_t kUnmountRefusedOpenObjects = -2;

// The disk-error result (the FAT driver's code 1), also answered by the shared
// used-space walk over a tree that loops or lists more than the volume holds.
constexpr int32_t kFileSystemDiskError = 1;
