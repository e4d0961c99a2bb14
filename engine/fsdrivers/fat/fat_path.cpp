// Directory listing and the path operations: information, removal,
// directory creation, renaming, attribute and time changes.
#include <cstring>

#include "engine/fsdrivers/fat/fat_cache.h"
#include "engine/fsdrivers/fat/fat_chain.h"
#include "engine/fsdrivers/fat/fat_directory.h"
#include "engine/fsdrivers/fat/fat_disk.h"
#include "engine/fsdrivers/fat/fat_file.h"
#include "engine/fsdrivers/fat/fat_file_entry.h"
#include "engine/fsdrivers/fat/fat_open_table.h"
#include "engine/fsdrivers/fat/fat_operation.h"

namespace {

// Follows path to an existing object other than the root. A damaged entry is
// found only for describing it: nothing it records may be changed or followed.
FATRESULT findObject(FATDIR* directory, FATFS* fs, const uint16_t* path, bool damagedToo = false) {
    directory->volume = fs;
    FATRESULT result = fatFollowPath(directory, path);
    // A path that ends without a name, as the root's does, has no entry of its own to describe or
    // change.
    if (result == FAT_OK && (directory->shortName[11] & NS_NO_NAME)) return FAT_INVALID_NAME;
    if (result == FAT_OK && directory->damaged && !damagedToo) return FAT_DISK_ERROR;
    return result;
}

// The chain of the object a scan found.
FATOBJECT chainOf(const FATDIR* directory) {
    // Copies the values out of the entry set buffer or the window, so the chain stays usable after
    // a later scan has reused them. Stream flags of 3 give kChainContiguous, flags of 1 give
    // kChainInFat.
    FATFS* fs = directory->volume;
    FATOBJECT chain;
    chain.volume = fs;
    if (isExfat(fs)) {
        const uint8_t* set = fs->entrySetBuffer;
        chain.firstCluster = ld32(set + kExfatFirstCluster);
        chain.size = ld64(set + kExfatDataLength);
        chain.chainState = set[kExfatStreamFlags] & kChainContiguous;
    } else {
        chain.firstCluster = fatEntryCluster(fs, directory->entry);
    }
    return chain;
}

// Changes the found object's entry through edit (FAT: the short entry; exFAT:
// the entry set), stores it and syncs the volume.
template <typename Edit>
FATRESULT editEntry(FATDIR* directory, Edit edit) {
    FATFS* fs = directory->volume;
    FATRESULT result;
    if (isExfat(fs)) {
        edit(fs->entrySetBuffer);
        result = fatStoreEntrySet(directory);
    } else {
        // The entry pointer leads into the window, which may hold another sector by now, so the
        // entry's own sector is loaded first.
        result = fatLoadWindow(fs, directory->sector);
        if (result == FAT_OK) {
            edit(directory->entry);
            fs->windowDirty = 1;
        }
    }
    return result == FAT_OK ? fatSyncVolume(fs) : result;
}

// The "." and ".." entries at the start of a new FAT directory cluster (in the window).
void writeDotEntries(FATFS* fs, uint32_t own, uint32_t parent, uint32_t now) {
    for (int i = 0; i < 2; ++i) {
        uint8_t* entry = fs->window + 32 * i;
        std::memset(entry, ' ', 11);
        std::memset(entry + 11, 0, 21);
        entry[0] = '.';
        if (i == 1) entry[1] = '.';
        entry[11] = AM_DIRECTORY;
        st16(entry + kFatModifiedTime, static_cast<uint16_t>(now));
        st16(entry + kFatModifiedDate, static_cast<uint16_t>(now >> 16));
        fatSetEntryCluster(fs, entry, i == 0 ? own : parent);
    }
    fs->windowDirty = 1;
}

FATRESULT openDirectory(FATDIR* directory, FATFS* fs, const uint16_t* path) {
    directory->volume = fs;
    FATRESULT result = fatFollowDirectory(directory, path);
    // The last segment must be a directory too, so its absence counts as a missing path.
    if (result == FAT_NO_FILE) return FAT_NO_PATH;
    if (result != FAT_OK) return result;
    directory->mountId = fs->mountId;
    directory->tableSlot = 0;
    if ((result = fatDirPosition(directory, 0)) != FAT_OK) return result;
    // A root with first cluster 0 takes no table entry; its slot stays 0 and f_closedir has
    // nothing to release.
    if (directory->firstCluster != 0) {
        directory->tableSlot = fatOpenTableEnter(fs, directory->firstCluster, kFatSearchKey, false);
        if (!directory->tableSlot) return FAT_TOO_MANY_OPEN;
    }
    // On FAT32 and exFAT the root is a cluster chain that begins at rootStart; on FAT12 and FAT16
    // it is a fixed area outside the clusters, and start stays 0.
    uint32_t start = directory->firstCluster;
    if (start == 0 && fs->fsType >= FS_FAT32) start = static_cast<uint32_t>(fs->rootStart);
    return fatcache_readAhead(directory, start);
}

// The cluster is allocated, cleared and given its dot entries before the name is registered, so
// that no entry leads to a cluster with old contents.
FATRESULT makeDirectory(FATDIR* directory, FATOBJECT* chain) {
    FATFS* fs = directory->volume;
    uint32_t now = fatdisk_time();
    uint32_t cluster = fatGrowChain(chain, 0);
    if (cluster == 0) return FAT_DENIED;
    if (cluster == kChainInvalid) return FAT_INTERNAL_ERROR;
    if (cluster == kChainDiskError) return FAT_DISK_ERROR;
    // Set before any later step can fail, because f_makedir frees the cluster it finds here.
    chain->firstCluster = cluster;
    chain->size = static_cast<uint64_t>(fs->clusterSectors) * kFatSectorSize;
    FATRESULT result = fatClearCluster(fs, cluster);
    if (result != FAT_OK) return result;
    // Relies on the window standing at the new cluster's first sector after fatClearCluster, so
    // nothing that moves the window may come between.
    if (!isExfat(fs)) writeDotEntries(fs, cluster, directory->firstCluster, now);
    if ((result = fatDirRegister(directory)) != FAT_OK) return result;
    return editEntry(directory, [&](uint8_t* entry) {
        if (isExfat(fs)) {
            st16(entry + 4, AM_DIRECTORY);
            st32(entry + kExfatCreated, now);
            st32(entry + kExfatModified, now);
            // Allocated and contiguous: a single cluster needs no links in the FAT, and chainOf
            // reads this value back as kChainContiguous.
            entry[kExfatStreamFlags] = 3;
            st32(entry + kExfatFirstCluster, cluster);
            st64(entry + kExfatValidLength, chain->size);
            st64(entry + kExfatDataLength, chain->size);
        } else {
            entry[11] = AM_DIRECTORY;
            st16(entry + kFatModifiedTime, static_cast<uint16_t>(now));
            st16(entry + kFatModifiedDate, static_cast<uint16_t>(now >> 16));
            fatSetEntryCluster(fs, entry, cluster);
        }
    });
}

FATRESULT renameObject(FATFS* fs, const uint16_t* oldPath, const uint16_t* newPath) {
    if (fatParseDrive(&newPath) < 0) return FAT_INVALID_NAME;  // the old path's drive is used
    FATDIR from;
    FATRESULT result = findObject(&from, fs, oldPath);
    if (result != FAT_OK) return result;
    // The key, the attributes, the saved bytes and the cluster are all taken before newPath is
    // followed, since that scan reuses the entry set buffer and the window they come from.
    uint32_t key = fatEntryKey(&from);
    if (fatOpenTableContains(fs, from.firstCluster, key)) return FAT_LOCKED;
    uint8_t attributes = fatEntryAttributes(&from);
    bool directory = attributes & AM_DIRECTORY;
    uint8_t saved[64];
    std::memcpy(saved, isExfat(fs) ? fs->entrySetBuffer : from.entry, sizeof saved);
    uint32_t moved = chainOf(&from).firstCluster;

    // A directory cannot move into itself or below itself.
    FATDIR to;
    to.volume = fs;
    result = fatFollowPath(&to, newPath, directory ? moved : 0);
    if (result == FAT_OK) {
        // Another object under the new name stops the rename. When both paths lead to the same
        // entry, as from "a.txt" to "A.TXT", it goes on as if the name were free.
        if (to.firstCluster != from.firstCluster || fatEntryKey(&to) != key) return FAT_EXISTS;
        result = FAT_NO_FILE;  // the same entry under another case
    }
    if (result != FAT_NO_FILE) return result;
    // The new entry is made before the old one is removed, so a failure in between leaves the
    // object with a name that leads to it.
    if ((result = fatDirRegister(&to)) != FAT_OK) return result;
    if (isExfat(fs)) {
        uint8_t* set = fs->entrySetBuffer;
        uint8_t secondary = set[1], nameLength = set[kExfatNameLength];
        uint16_t hash = ld16(set + kExfatNameHash);
        // Brings back the old file and stream entries, with their times, cluster and lengths, but
        // keeps the entry count, name length and name hash that belong to the new name.
        std::memcpy(set, saved, sizeof saved);
        set[1] = secondary;
        set[kExfatNameLength] = nameLength;
        st16(set + kExfatNameHash, hash);
        if (!directory) st16(set + 4, static_cast<uint16_t>(ld16(set + 4) | AM_ARCHIVE));
        result = fatStoreEntrySet(&to);
    } else {
        if ((result = fatLoadWindow(fs, to.sector)) != FAT_OK) return result;
        // Bytes 13 to 31 carry the times, cluster and size over. The name in bytes 0 to 10 and
        // byte 12 stay as fatDirRegister left them, and the attributes are merged separately
        // below.
        std::memcpy(to.entry + 13, saved + 13, 19);
        to.entry[11] = static_cast<uint8_t>(saved[11] | (directory ? 0 : AM_ARCHIVE));
        fs->windowDirty = 1;
        // Within the same parent the ".." entry is already right. The second entry is compared
        // with ".." first, so that a directory without one is not overwritten.
        if (directory && to.firstCluster != from.firstCluster && moved) {
            // The moved directory's ".." names its new parent.
            uint64_t sector = fatClusterSector(fs, moved);
            if (sector == 0) return FAT_INTERNAL_ERROR;
            if ((result = fatLoadWindow(fs, sector)) != FAT_OK) return result;
            if (std::memcmp(fs->window + 32, "..         ", 11) == 0) {
                fatSetEntryCluster(fs, fs->window + 32, to.firstCluster);
                fs->windowDirty = 1;
            }
        }
    }
    if (result == FAT_OK) result = fatDirRemove(&from);
    return result == FAT_OK ? fatSyncVolume(fs) : result;
}

}  // namespace

FATRESULT f_opendir(FATDIR* directory, const uint16_t* path) {
    if (!directory) return FAT_INVALID_OBJECT;
    directory->volume = nullptr;
    FatOperation op(&path, 0);
    if (op.result != FAT_OK) return op.result;
    FATRESULT result = openDirectory(directory, op.fs, path);
    if (result != FAT_OK) {
        // openDirectory may fail in the read-ahead after it has taken a slot. Without this release
        // the directory would stay counted as open, and f_remove would keep refusing it.
        if (directory->tableSlot) fatOpenTableRelease(directory->tableSlot);
        directory->tableSlot = 0;
        directory->volume = nullptr;
    }
    return result;
}

FATRESULT f_readdir(FATDIR* directory, FATFILEINFO* info) {
    FatOperation op(directory);
    if (op.result != FAT_OK) return op.result;
    // A null info rewinds the listing to its start.
    if (!info) return fatDirPosition(directory, 0);
    FATRESULT result = fatDirReadNext(directory);
    // The end of the listing is no error: the caller gets FAT_OK and a blank record, recognised by
    // its empty longName.
    if (result == FAT_NO_FILE) {
        *info = FATFILEINFO{};
        return FAT_OK;
    }
    if (result != FAT_OK) return result;
    fatDirFillInfo(directory, info);
    fatAdviseFolder(directory, *info);
    // Steps past the entry just reported, which is why the record is filled first. Reaching the
    // end here is left for the next call to report, since this one still delivers an entry.
    result = fatDirNext(directory, false);
    return result == FAT_NO_FILE ? FAT_OK : result;
}

FATRESULT f_closedir(FATDIR* directory) {
    FatOperation op(directory);
    if (op.result != FAT_OK) return op.result;
    FATRESULT result = directory->tableSlot ? fatOpenTableRelease(directory->tableSlot) : FAT_OK;
    directory->tableSlot = 0;
    // The frame unlocks through its own fs pointer, so the object's volume can be cleared while
    // the lock is still held.
    directory->volume = nullptr;
    return result;
}

FATRESULT f_stat(const uint16_t* path, FATFILEINFO* info) {
    FatOperation op(&path, 0);
    if (op.result != FAT_OK) return op.result;
    FATDIR directory;
    FATRESULT result = findObject(&directory, op.fs, path, true);
    if (result == FAT_OK) fatDirFillInfo(&directory, info);
    return result;
}

FATRESULT f_remove(const uint16_t* path) {
    FatOperation op(&path, FAT_WRITE);
    if (op.result != FAT_OK) return op.result;
    FATFS* fs = op.fs;
    FATDIR directory;
    FATRESULT result = findObject(&directory, fs, path);
    if (result != FAT_OK) return result;
    if (fatOpenTableContains(fs, directory.firstCluster, fatEntryKey(&directory))) return FAT_LOCKED;
    uint8_t attributes = fatEntryAttributes(&directory);
    if (attributes & AM_READONLY) return FAT_DENIED;
    FATOBJECT chain = chainOf(&directory);
    if (attributes & AM_DIRECTORY) {
        // A directory being listed, or holding any live entry, stays.
        if (fatOpenTableContains(fs, chain.firstCluster, kFatSearchKey)) return FAT_LOCKED;
        // The search for contents runs on a copy, because directory must keep the position of the
        // entry that fatDirRemove takes out below.
        FATDIR inside = directory;
        fatEnterDirectory(&inside);
        result = fatDirPosition(&inside, 0);
        if (result == FAT_OK) result = fatDirReadNext(&inside);
        if (result == FAT_OK) return FAT_DENIED;
        if (result != FAT_NO_FILE) return result;
    }
    // The entry goes before its clusters: if freeing them fails, some space stays in use, whereas
    // the other order could leave an entry leading to clusters already given to another file. An
    // empty file has first cluster 0 and nothing to free.
    if ((result = fatDirRemove(&directory)) != FAT_OK) return result;
    if (chain.firstCluster && (result = fatFreeChain(&chain, chain.firstCluster, 0)) != FAT_OK) return result;
    return fatSyncVolume(fs);
}

FATRESULT f_makedir(const uint16_t* path) {
    FatOperation op(&path, FAT_WRITE);
    if (op.result != FAT_OK) return op.result;
    FATDIR directory;
    directory.volume = op.fs;
    FATRESULT result = fatFollowPath(&directory, path);
    if (result == FAT_OK) return FAT_EXISTS;
    if (result != FAT_NO_FILE) return result;
    FATOBJECT chain;
    chain.volume = op.fs;
    result = makeDirectory(&directory, &chain);
    if (result != FAT_OK && chain.firstCluster) fatFreeChain(&chain, chain.firstCluster, 0);
    return result;
}

FATRESULT f_rename(const uint16_t* oldPath, const uint16_t* newPath) {
    FatOperation op(&oldPath, FAT_WRITE);
    if (op.result != FAT_OK) return op.result;
    return renameObject(op.fs, oldPath, newPath);
}

FATRESULT f_setattr(const uint16_t* path, uint8_t attributes, uint8_t mask) {
    FatOperation op(&path, FAT_WRITE);
    if (op.result != FAT_OK) return op.result;
    FATDIR directory;
    FATRESULT result = findObject(&directory, op.fs, path);
    if (result != FAT_OK) return result;
    // The directory and volume bits cannot be changed here: flipping AM_DIRECTORY would make a
    // directory's clusters pass for file data, or the reverse.
    mask &= AM_READONLY | AM_HIDDEN | AM_SYSTEM | AM_ARCHIVE;
    return editEntry(&directory, [&](uint8_t* entry) {
        unsigned at = isExfat(op.fs) ? 4 : 11;
        // Bits outside the mask keep their value: an entry of 0x21 with mask 0x01 and attributes
        // 0x02 becomes 0x20, read-only cleared and the hidden bit ignored.
        entry[at] = static_cast<uint8_t>((attributes & mask) | (entry[at] & ~mask));
    });
}

FATRESULT f_settime(const uint16_t* path, const FATFILEINFO* info) {
    FatOperation op(&path, FAT_WRITE);
    if (op.result != FAT_OK) return op.result;
    FATDIR directory;
    FATRESULT result = findObject(&directory, op.fs, path);
    if (result != FAT_OK) return result;
    return editEntry(&directory, [&](uint8_t* entry) {
        if (isExfat(op.fs)) {
            // exFAT keeps one 32-bit stamp with the date in the upper half, FAT two separate
            // 16-bit fields. Only the modification time changes in either case.
            st32(entry + kExfatModified, static_cast<uint32_t>(info->fileDate) << 16 | info->fileTime);
        } else {
            st16(entry + kFatModifiedTime, info->fileTime);
            st16(entry + kFatModifiedDate, info->fileDate);
        }
    });
}
