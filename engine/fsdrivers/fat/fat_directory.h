#pragma once

#include <cstdint>

#include "engine/fsdrivers/fat/fat_types.h"

// Directory tables: positioning, walking, finding, reading, adding and
// removing entries (FAT long-name sequences and exFAT entry sets). Every
// function works on directory->volume with its lock held and its work
// buffers lent.

// Largest directory: 65536 entries on FAT, 256 MB on exFAT.
uint64_t fatDirectoryLimitBytes(const FATFS* fs);

FATRESULT fatDirPosition(FATDIR* directory, uint32_t offset);
// The next entry; at the end FAT_NO_FILE, or with stretch a new cluster.
FATRESULT fatDirNext(FATDIR* directory, bool stretch);
// Positions on the entry of the parsed name, or FAT_NO_FILE.
FATRESULT fatDirFind(FATDIR* directory);
// Positions on the next live entry (its long name or entry set loaded), or
// FAT_NO_FILE. exFAT sets without a readable name are passed over, logged.
// checksums false leaves each exFAT set's checksum to fatCheckEntrySet.
FATRESULT fatDirReadNext(FATDIR* directory, bool checksums = true);
// Adds entries for the parsed name; the caller fills times, attributes and cluster.
FATRESULT fatDirRegister(FATDIR* directory);
// Marks the entries of the object at the position deleted.
FATRESULT fatDirRemove(FATDIR* directory);
void fatDirFillInfo(FATDIR* directory, FATFILEINFO* info);
// On a volume nothing writes to, asks the disk for the first cluster of a
// folder a listing found near the start of its directory (info as
// fatDirFillInfo filled it), so that a walk of the tree finds its folders
// read, not one disk read after another.
void fatAdviseFolder(const FATDIR* directory, const FATFILEINFO& info);
// Follows a path from the root; the directory ends on the last segment's entry.
// Entering a directory whose first cluster is `barrier` (when not 0) gives FAT_DENIED.
// Entering a directory that starts where one of its ancestors does (the root
// included), or one whose exFAT entry set is damaged, gives FAT_DISK_ERROR;
// the circle is logged once per mount.
FATRESULT fatFollowPath(FATDIR* directory, const uint16_t* path, uint32_t barrier = 0);
// As fatFollowPath, then enters the directory the path names (none: the root).
// FAT_NO_PATH when it names something else.
FATRESULT fatFollowDirectory(FATDIR* directory, const uint16_t* path);

// The directory whose entry the scan is on becomes the one scanned (false:
// the entry is not a directory).
bool fatEnterDirectory(FATDIR* directory);

// exFAT entry sets in the volume's entrySetBuffer. Loading keeps a set that
// fails its checksum or misses entries but still has a name, with
// directory->damaged set; FAT_NO_FILE: no name can be read (the scan stays on
// the set's first entry). checksum false leaves it to fatCheckEntrySet.
FATRESULT fatLoadEntrySet(FATDIR* directory, bool checksum = true);
// Marks the loaded set damaged when it fails its checksum.
void fatCheckEntrySet(FATDIR* directory);
FATRESULT fatStoreEntrySet(FATDIR* directory);
// Positions scan on the entry set of object (from its parent place) and
// loads it; a damaged set gives FAT_DISK_ERROR.
FATRESULT fatLoadObjectEntrySet(FATDIR* scan, const FATOBJECT* object);

// Where the entry the scan found lies on the volume, in bytes: its short
// entry (FAT) or the first entry of its set (exFAT).
uint64_t fatEntryPosition(const FATDIR* directory);
// The number that names the found entry's item from mount to mount: a
// directory's first cluster (below 2^32; cluster 0 is the root's), any other
// entry, and a directory whose cluster is unusable or whose set is damaged,
// 2^32 plus the index of its entry on the volume.
uint64_t fatItemIdentity(const FATDIR* directory, uint8_t attributes, uint32_t firstCluster);

// First cluster recorded in a FAT short entry.
uint32_t fatEntryCluster(const FATFS* fs, const uint8_t* entry);
void fatSetEntryCluster(const FATFS* fs, uint8_t* entry, uint32_t cluster);
