// Files: open with the sharing rules, read, write, seek, truncate, sync, close.
#include "engine/fsdrivers/fat/fat_file.h"

#include <algorithm>
#include <cstring>

#include "engine/fsdrivers/fat/fat_cache.h"
#include "engine/fsdrivers/fat/fat_chain.h"
#include "engine/fsdrivers/fat/fat_directory.h"
#include "engine/fsdrivers/fat/fat_disk.h"
#include "engine/fsdrivers/fat/fat_file_entry.h"
#include "engine/fsdrivers/fat/fat_open_table.h"
#include "engine/fsdrivers/fat/fat_operation.h"

namespace {

// The size field of a FAT short entry has 32 bits, so neither a write nor a seek takes a FAT file
// past this many bytes.
constexpr uint64_t kFatFileBytesLimit = 0xFFFFFFFF;
constexpr uint32_t kZeroSectors = 64;
const uint8_t kZeros[kZeroSectors * kFatSectorSize] = {};

uint64_t clusterBytes(const FATFS* fs) { return static_cast<uint64_t>(fs->clusterSectors) * kFatSectorSize; }

// Keeps the result in the file, where f_read, f_write, f_seek and f_truncate find it and return it
// before they touch anything.
FATRESULT latch(FATFILE* file, FATRESULT result) {
    file->error = static_cast<uint8_t>(result);
    return result;
}

// Sorts a cluster value that cannot be used: a failed read of the table is a disk error, any other
// value an internal one.
FATRESULT chainFault(uint32_t value) { return value == kChainDiskError ? FAT_DISK_ERROR : FAT_INTERNAL_ERROR; }

// A chain that ends, leaves the volume or loops before the file's size is
// damage of the volume: reads answer the disk error for the part it cannot
// give, and the file stays usable for the rest.
FATRESULT brokenChain() { return FAT_DISK_ERROR; }

// Errors are latched only where the file changes the volume: a file opened
// for reading answers each read as the volume allows.
FATRESULT latchWriting(FATFILE* file, FATRESULT result) {
    return file->mode & FAT_WRITE ? latch(file, result) : result;
}

// A chain has at most as many clusters as the volume; more is a loop.
bool pastAnyChain(const FATFS* fs, uint64_t clusterIndex) { return clusterIndex >= fs->fatEntryCount - 2u; }

// Writes back the one-sector buffer if a partial write changed it. The dirty bit goes only after
// the write succeeded, so a failure keeps the bytes for another try.
FATRESULT flushBuffer(FATFILE* file) {
    if (!(file->mode & kFileBufferDirty)) return FAT_OK;
    FATFS* fs = file->volume;
    if (fatcache_write(fs->drive, fs, file->buffer, file->sector, 1) != 0) return FAT_DISK_ERROR;
    file->mode = static_cast<uint8_t>(file->mode & ~kFileBufferDirty);
    return FAT_OK;
}

// Makes the buffer hold sector; with `load` its content is read, else it starts as zeros.
FATRESULT bufferSector(FATFILE* file, uint64_t sector, bool load) {
    // A match returns the buffer as it stands, unsaved bytes included, so `load` matters only when
    // the sector changes. On a change the old content must go out first, or the bytes written to
    // it would be lost.
    if (file->sector == sector) return FAT_OK;
    FATRESULT result = flushBuffer(file);
    if (result != FAT_OK) return result;
    FATFS* fs = file->volume;
    if (load && fatcache_read(fs->drive, fs, file->buffer, sector, 1) != 0) {
        // A failed read may have overwritten part of the buffer. Sector 0 marks it as holding
        // nothing, since no file data lies there.
        file->sector = 0;
        return FAT_DISK_ERROR;
    }
    if (!load) std::memset(file->buffer, 0, sizeof file->buffer);
    file->sector = sector;
    return FAT_OK;
}

// The cluster holding the byte at position, taken at a cluster boundary.
FATRESULT stepCluster(FATFILE* file) {
    FATFS* fs = file->volume;
    // At a boundary file->cluster is still the cluster of the byte before the position, so its
    // link leads to the next one. With 4096-byte clusters, position 8192 reads the link of cluster
    // index 1 to get index 2. Position 0 has no byte before it and starts at the first cluster.
    uint32_t next = file->position == 0 ? file->firstCluster : fatReadEntry(file, file->cluster);
    if (next == kChainDiskError) return FAT_DISK_ERROR;
    if (next < 2 || next >= fs->fatEntryCount || pastAnyChain(fs, file->position / clusterBytes(fs)) ||
        file->readLoop.repeats(next))
        return brokenChain();
    file->cluster = next;
    return FAT_OK;
}

// Moves to target, walking the chain (or growing it, which on exFAT only
// allocates: the new bytes lie past the valid length). A full volume stops
// the growth at the last cluster obtained.
FATRESULT moveTo(FATFILE* file, uint64_t target, bool grow) {
    FATFS* fs = file->volume;
    uint64_t bytes = clusterBytes(fs);
    // A move starts a new run of reads. Clusters remembered from before would make a second read
    // of the same part look like a loop.
    file->readLoop = FatLoopCheck{};
    if (target == 0) {
        file->position = 0;
        file->cluster = 0;
        return FAT_OK;
    }
    // The index is that of the byte before the target, so a target on a boundary stays in the
    // cluster it ends. With 4096-byte clusters, 8192 gives index 1 and 8193 gives index 2.
    // readData and writeData count on this, as both step to the next cluster when they start on a
    // boundary.
    uint64_t index = (target - 1) / bytes, at = 0;
    uint32_t cluster = 0;
    // The nearest known place at or before the target: the current one, or
    // the one before the last move.
    auto consider = [&](uint64_t position, uint32_t known) {
        if (position == 0 || known < 2) return;
        const uint64_t knownIndex = (position - 1) / bytes;
        // Links lead only forward, so a place after the target is no help, and of two places
        // before it the later one leaves the shorter walk. For index 10, places at 4, 7 and 12
        // give a start at 7.
        if (knownIndex <= index && (cluster == 0 || knownIndex > at)) {
            cluster = known;
            at = knownIndex;
        }
    };
    const uint64_t fromPosition = file->position;
    const uint32_t fromCluster = file->cluster;
    // The index must lie within the recorded size and the volume, as no link is read to confirm
    // the result. A first cluster of 100 and index 5 give cluster 105.
    if (!grow && isExfat(fs) && (file->chainState & 3) == kChainContiguous && file->firstCluster >= 2 &&
        file->size != 0 && index <= (file->size - 1) / bytes && file->firstCluster + index < fs->fatEntryCount) {
        // A contiguous exFAT file: the cluster is the first one plus the index,
        // as the walk would find it.
        cluster = static_cast<uint32_t>(file->firstCluster + index);
        at = index;
    } else {
        consider(file->position, file->cluster);
        consider(file->hintPosition, file->hintCluster);
    }
    if (cluster == 0) {
        cluster = file->firstCluster;
        at = 0;
        if (cluster == 0) {
            if (!grow) return brokenChain();
            cluster = fatGrowChain(file, 0);
            // A volume with no free cluster is not an error here: the file ends up at position 0
            // with FAT_OK, and the caller learns of it from the position.
            if (cluster == 0) return moveTo(file, 0, false);
            if (cluster < 2 || cluster >= fs->fatEntryCount) return chainFault(cluster);
            file->firstCluster = cluster;
        }
    }
    auto cover = [&] {
        // While growing, the size follows the clusters obtained, so a walk that stops early leaves
        // a size its chain covers. For an empty file, 4096-byte clusters and target 10000, it
        // passes 4096 and 8192 and ends at 10000.
        if (grow) file->size = std::max(file->size, std::min(target, (at + 1) * bytes));
    };
    cover();
    FatLoopCheck loop;
    while (at < index) {
        uint32_t next = grow ? fatGrowChain(file, cluster) : fatReadEntry(file, cluster);
        // The target drops to the end of the last cluster obtained: if growth stops after index 1
        // with 4096-byte clusters, the position becomes 8192.
        if (grow && next == 0) {
            target = (at + 1) * bytes;
            break;
        }
        // Without grow, a link that ends too early, leaves the volume or comes round again is
        // damage of the chain. A failed table read, and a bad value while growing, go on to
        // chainFault.
        if (!grow && next != kChainDiskError &&
            (next < 2 || next >= fs->fatEntryCount || pastAnyChain(fs, at + 1) || loop.repeats(next)))
            return brokenChain();
        if (next < 2 || next >= fs->fatEntryCount) return chainFault(next);
        cluster = next;
        ++at;
        cover();
    }
    // The place just left becomes the hint. Reads that alternate between two distant parts of a
    // file then find the other part again without a walk from the first cluster.
    if (fromPosition > 0 && fromCluster >= 2 && fromPosition != target) {
        file->hintPosition = fromPosition;
        file->hintCluster = fromCluster;
    }
    // Apart from a move to 0, the place changes only here, after the whole walk, so a failed move
    // leaves position and cluster as they were.
    file->cluster = cluster;
    file->position = target;
    return FAT_OK;
}

FATRESULT readData(FATFILE* file, uint8_t* out, uint32_t count, uint32_t* done) {
    FATFS* fs = file->volume;
    if (!(file->mode & FAT_READ)) return FAT_DENIED;
    // Cuts the request at the end of the file: size 1000, position 900 and count 500 leave 100
    // bytes. The inner min keeps the subtraction from wrapping when the position lies past the
    // size.
    count = static_cast<uint32_t>(std::min<uint64_t>(count, file->size - std::min(file->size, file->position)));
    uint64_t valid = isExfat(fs) ? file->validLength : file->size;
    while (count) {
        // A read that fails leaves the place as it was: the cluster stays the
        // one of the byte before the position, which the next seek and read
        // count on, and the loop check forgets the clusters it stepped to.
        const uint32_t clusterBefore = file->cluster;
        const FatLoopCheck loopBefore = file->readLoop;
        auto fail = [&](FATRESULT result) {
            file->cluster = clusterBefore;
            file->readLoop = loopBefore;
            return latchWriting(file, result);
        };
        FATRESULT result;
        if (file->position % clusterBytes(fs) == 0 && (result = stepCluster(file)) != FAT_OK) return fail(result);
        uint32_t inCluster = static_cast<uint32_t>(file->position / kFatSectorSize % fs->clusterSectors);
        uint64_t sector = fatClusterSector(fs, file->cluster) + inCluster;
        uint32_t inSector = static_cast<uint32_t>(file->position % kFatSectorSize), chunk;
        // Whole sectors go straight to the caller's memory. Only a partial sector at either end
        // passes through the file's buffer.
        if (inSector == 0 && count >= kFatSectorSize) {
            uint32_t n = std::min(count / kFatSectorSize, fs->clusterSectors - inCluster);
            // Clusters that follow this one on the volume join the same read,
            // so a large request reaches the disk as one transfer.
            uint32_t last = file->cluster;
            // With 8 sectors to a cluster, a request for 40 that starts at sector 2 of its cluster
            // begins with 6 and grows through 14, 22, 30 and 38 to 40 if the clusters are
            // neighbours.
            while (n < count / kFatSectorSize) {
                uint32_t next = fatReadEntry(file, last);
                // A link that does not join only ends this run; it is no error yet, because
                // stepCluster judges it on the next pass. The loop check comes last so that it is
                // asked only about neighbouring clusters.
                if (next != last + 1 || next >= fs->fatEntryCount || file->readLoop.repeats(next)) break;
                last = next;
                n += std::min<uint32_t>(count / kFatSectorSize - n, fs->clusterSectors);
            }
            if (fatcache_read(fs->drive, fs, out, sector, n) != 0) return fail(FAT_DISK_ERROR);
            // The position will lie in the last cluster of the run or at its end, so that cluster
            // must be the current one before the next step.
            file->cluster = last;
            // A dirty buffer is newer than the disk, so its sector replaces the one just read.
            // Without this a read would miss a small write made before it.
            if ((file->mode & kFileBufferDirty) && file->sector >= sector && file->sector < sector + n)
                std::memcpy(out + (file->sector - sector) * kFatSectorSize, file->buffer, kFatSectorSize);
            chunk = n * kFatSectorSize;
        } else {
            if ((result = bufferSector(file, sector, true)) != FAT_OK) return fail(result);
            chunk = std::min(kFatSectorSize - inSector, count);
            std::memcpy(out, file->buffer + inSector, chunk);
        }
        // On exFAT the bytes from the valid length on were never written, so whatever the disk
        // holds there is replaced by zeros. With valid 1000, position 512 and chunk 1024, 488
        // bytes are kept and 536 cleared.
        if (file->position + chunk > valid) {
            uint64_t keep = valid > file->position ? valid - file->position : 0;
            std::memset(out + keep, 0, chunk - keep);
        }
        out += chunk;
        file->position += chunk;
        count -= chunk;
        *done += chunk;
    }
    return FAT_OK;
}

// Writes count bytes from data, or zeros when data is none.
FATRESULT writeData(FATFILE* file, const uint8_t* data, uint64_t count, uint64_t* done) {
    FATFS* fs = file->volume;
    if (!(file->mode & FAT_WRITE)) return FAT_DENIED;
    // A write that would pass the FAT limit is shortened, not refused: at position 0xFFFFFFF0 only
    // 15 bytes are taken.
    if (!isExfat(fs)) count = std::min(count, kFatFileBytesLimit - std::min(kFatFileBytesLimit, file->position));
    while (count) {
        // At position 0 an existing chain is reused. Elsewhere fatGrowChain supplies the next
        // cluster, for overwriting inside the file as well as for extending it, and 0 as its
        // cluster asks for a new chain.
        if (file->position % clusterBytes(fs) == 0) {
            uint32_t next = file->position == 0 && file->firstCluster
                                ? file->firstCluster
                                : fatGrowChain(file, file->position ? file->cluster : 0);
            if (next == 0) break;  // the volume is full: a short write
            if (next < 2 || next >= fs->fatEntryCount) return latch(file, chainFault(next));
            if (file->firstCluster == 0) file->firstCluster = next;
            file->cluster = next;
        }
        uint32_t inCluster = static_cast<uint32_t>(file->position / kFatSectorSize % fs->clusterSectors);
        uint64_t sector = fatClusterSector(fs, file->cluster) + inCluster;
        uint32_t inSector = static_cast<uint32_t>(file->position % kFatSectorSize), chunk;
        FATRESULT result;
        if (inSector == 0 && count >= kFatSectorSize) {
            uint32_t n =
                static_cast<uint32_t>(std::min<uint64_t>(count / kFatSectorSize, fs->clusterSectors - inCluster));
            // Zeros come from kZeros, so one write must not be longer than that array; the loop
            // carries on with the rest.
            if (!data) n = std::min(n, kZeroSectors);
            if (fatcache_write(fs->drive, fs, data ? data : kZeros, sector, n) != 0) return latch(file, FAT_DISK_ERROR);
            // The buffer may hold a sector this run has just overwritten. It takes the new bytes
            // and loses its dirty bit, or a later flush would put the old bytes back over them.
            if (file->sector >= sector && file->sector < sector + n) {
                const uint8_t* written = data ? data + (file->sector - sector) * kFatSectorSize : kZeros;
                std::memcpy(file->buffer, written, kFatSectorSize);
                file->mode = static_cast<uint8_t>(file->mode & ~kFileBufferDirty);
            }
            chunk = n * kFatSectorSize;
        } else {
            // A sector that starts at or past the valid data has nothing worth reading and begins
            // as zeros. With 512-byte sectors and 1000 valid bytes, a write at 1100 falls in the
            // sector from 1024 and needs no read, while one at 1000 must load the sector from 512.
            uint64_t valid = isExfat(fs) ? file->validLength : file->size;
            if ((result = bufferSector(file, sector, file->position - inSector < valid)) != FAT_OK)
                return latch(file, result);
            chunk = static_cast<uint32_t>(std::min<uint64_t>(kFatSectorSize - inSector, count));
            std::memcpy(file->buffer + inSector, data ? data : kZeros, chunk);
            // The bytes stay in the buffer until another sector is needed or a sync or truncate
            // flushes them, so small writes to one sector gather into one disk write.
            file->mode |= kFileBufferDirty;
        }
        if (data) data += chunk;
        file->position += chunk;
        count -= chunk;
        *done += chunk;
        file->size = std::max(file->size, file->position);
        // This may cover no unwritten bytes, which is why f_write calls fillGap before it comes
        // here.
        file->validLength = std::max(file->validLength, file->position);
        file->mode |= kFileModified;
    }
    return FAT_OK;
}

// exFAT: bytes between the valid length and a write past it become zeros first.
FATRESULT fillGap(FATFILE* file) {
    // Goes back to the valid length and writes zeros up to the old position, which leaves the file
    // where the caller's data belongs. Valid length 1000 and position 5000 give 4000 zeros from
    // byte 1000 on.
    uint64_t target = file->position;
    if (!isExfat(file->volume) || target <= file->validLength) return FAT_OK;
    FATRESULT result = moveTo(file, file->validLength, false);
    uint64_t written = 0;
    if (result == FAT_OK) result = writeData(file, nullptr, target - file->validLength, &written);
    // writeData reports a short write as FAT_OK, so only the position shows whether the whole gap
    // was filled.
    if (result == FAT_OK && file->position != target) result = FAT_INTERNAL_ERROR;
    return result == FAT_OK ? FAT_OK : latch(file, result);
}

// exFAT: a growing last fragment gets its FAT links (file->cluster is its end).
FATRESULT finishLastFragment(FATFILE* file) {
    if (!isExfat(file->volume) || file->lastFragmentClusters == 0) return FAT_OK;
    return fatFinishLastFragment(file, file->cluster, 0xFFFFFFFF);
}

FATRESULT syncFile(FATFILE* file) {
    if (!(file->mode & kFileModified)) return FAT_OK;
    FATFS* fs = file->volume;
    // The order is data, then FAT links, then the directory entry, then the volume. kFileModified
    // is cleared only when all of it succeeded, so after a failure the next f_sync or f_close does
    // the work again.
    FATRESULT result = flushBuffer(file);
    if (result != FAT_OK) return result;
    uint32_t now = fatdisk_time();
    if (isExfat(fs)) {
        if ((result = fatFinishFirstFragment(file)) != FAT_OK || (result = finishLastFragment(file)) != FAT_OK)
            return result;
        FATDIR scan;
        // The volume has one entry set buffer for all its files, so this file's set has to be
        // loaded again before it is changed.
        if ((result = fatLoadObjectEntrySet(&scan, file)) != FAT_OK) return result;
        uint8_t* set = fs->entrySetBuffer;
        st16(set + 4, static_cast<uint16_t>(ld16(set + 4) | AM_ARCHIVE));
        // Only the contiguous bit of chainState is recorded on the disk. Bit 0 says that the entry
        // may have clusters.
        set[kExfatStreamFlags] = static_cast<uint8_t>((file->chainState & kChainContiguous) | 1);
        st32(set + kExfatFirstCluster, file->firstCluster);
        st64(set + kExfatValidLength, file->validLength);
        st64(set + kExfatDataLength, file->size);
        st32(set + kExfatModified, now);
        set[kExfatModified10ms] = 0;
        st32(set + kExfatAccessed, now);
        if ((result = fatStoreEntrySet(&scan)) != FAT_OK) return result;
    } else {
        // file->entry points into the volume's sector window, so it means this file's entry only
        // while entrySector is loaded there.
        if ((result = fatLoadWindow(fs, file->entrySector)) != FAT_OK) return result;
        uint8_t* entry = file->entry;
        entry[11] |= AM_ARCHIVE;
        fatSetEntryCluster(fs, entry, file->firstCluster);
        st32(entry + 28, static_cast<uint32_t>(file->size));
        // The low half of the stamp is the time and the high half the date. A FAT entry keeps no
        // time of day for the last access.
        st16(entry + kFatModifiedTime, static_cast<uint16_t>(now));
        st16(entry + kFatModifiedDate, static_cast<uint16_t>(now >> 16));
        st16(entry + kFatAccessDate, static_cast<uint16_t>(now >> 16));
        fs->windowDirty = 1;
    }
    if ((result = fatSyncVolume(fs)) != FAT_OK) return result;
    file->mode = static_cast<uint8_t>(file->mode & ~kFileModified);
    return FAT_OK;
}

// Empties a file that is being created or replaced.
FATRESULT resetEntry(FATDIR* directory) {
    FATFS* fs = directory->volume;
    uint32_t now = fatdisk_time();
    FATOBJECT old;
    old.volume = fs;
    FATRESULT result;
    if (isExfat(fs)) {
        // The old chain's start, size and contiguous bit are saved before the entry is cleared,
        // because fatFreeChain needs them afterwards.
        uint8_t* set = fs->entrySetBuffer;
        old.firstCluster = ld32(set + kExfatFirstCluster);
        old.size = ld64(set + kExfatDataLength);
        old.chainState = set[kExfatStreamFlags] & kChainContiguous;
        // Bytes 0 and 1 stay, the entry type and the number of entries that follow.
        std::memset(set + 2, 0, 30);
        // In the second entry, bytes 32 to 37 stay because they hold its type, flags, name length
        // and name hash. Lengths and first cluster become 0.
        std::memset(set + 38, 0, 26);
        st16(set + 4, AM_ARCHIVE);
        st32(set + kExfatCreated, now);
        set[kExfatStreamFlags] = 1;
        result = fatStoreEntrySet(directory);
    } else {
        result = fatLoadWindow(fs, directory->sector);
        if (result != FAT_OK) return result;
        uint8_t* entry = directory->entry;
        old.firstCluster = fatEntryCluster(fs, entry);
        st16(entry + kFatCreatedTime, static_cast<uint16_t>(now));
        st16(entry + kFatCreatedDate, static_cast<uint16_t>(now >> 16));
        entry[11] = AM_ARCHIVE;
        fatSetEntryCluster(fs, entry, 0);
        st32(entry + 28, 0);
        fs->windowDirty = 1;
    }
    if (result != FAT_OK || old.firstCluster == 0) return result;
    // The entry gives up the chain before its clusters are freed. A stop in between then leaves
    // lost clusters, not an entry that names free ones.
    if ((result = fatFreeChain(&old, old.firstCluster, 0)) != FAT_OK) return result;
    fs->lastCluster = old.firstCluster - 1;
    // On FAT, freeing the chain loads table sectors into the window. The directory sector must be
    // back in it, as openEntry reads directory.entry next. exFAT works from the entry set buffer
    // instead.
    return isExfat(fs) ? FAT_OK : fatLoadWindow(fs, directory->sector);
}

FATRESULT openEntry(FATFILE* file, FATFS* fs, FATDIR& directory, uint8_t mode);

FATRESULT openAt(FATFILE* file, FatOperation& op, const uint16_t* path, uint8_t mode) {
    FATFS* fs = op.fs;
    FATDIR directory;
    directory.volume = fs;
    FATRESULT result = fatFollowPath(&directory, path);
    // A path can be followed successfully and still give no name to open as a file, as the root
    // does.
    if (result == FAT_OK && (directory.shortName[11] & NS_NO_NAME)) return FAT_INVALID_NAME;
    if (result == FAT_OK && directory.damaged) return FAT_DISK_ERROR;  // its chain and size are not trusted
    // The sharing check comes before anything is created or emptied, so a refused open changes
    // nothing.
    if (result == FAT_OK) result = fatOpenTableCheck(fs, directory.firstCluster, fatEntryKey(&directory), mode);
    if (mode & (FAT_CREATE_NEW | FAT_CREATE_ALWAYS | FAT_OPEN_ALWAYS)) {
        if (result == FAT_NO_FILE) {
            // Asked before the entry is added; a full table would otherwise leave a new file
            // behind that could not be opened.
            if (!fatOpenTableHasRoom()) return FAT_TOO_MANY_OPEN;
            result = fatDirRegister(&directory);
            // fatDirRegister leaves times, attributes and cluster to its caller. This bit sends
            // the new entry through resetEntry, which fills them in.
            mode |= FAT_CREATE_ALWAYS;
        } else if (result == FAT_OK) {
            uint8_t attributes = fatEntryAttributes(&directory);
            if (attributes & (AM_READONLY | AM_DIRECTORY)) return FAT_DENIED;
            if (mode & FAT_CREATE_NEW) return FAT_EXISTS;
        }
        if (result == FAT_OK && (mode & FAT_CREATE_ALWAYS)) {
            result = resetEntry(&directory);
            // Makes f_close write the entry even if nothing is ever written to the file.
            mode |= kFileModified;
        }
    } else if (result == FAT_OK) {
        uint8_t attributes = fatEntryAttributes(&directory);
        if (attributes & AM_DIRECTORY) return FAT_NO_FILE;
        if ((mode & FAT_WRITE) && (attributes & AM_READONLY)) return FAT_DENIED;
    }
    if (result != FAT_OK) return result;
    return openEntry(file, fs, directory, mode);
}

// Opens the object directory stands on (its entry, or exFAT entry set, loaded).
FATRESULT openEntry(FATFILE* file, FATFS* fs, FATDIR& directory, uint8_t mode) {
    FATRESULT result = FAT_OK;
    // The creating modes count as writing even without FAT_WRITE, since they may change the entry.
    bool writing = mode & (FAT_WRITE | FAT_CREATE_NEW | FAT_CREATE_ALWAYS | FAT_OPEN_ALWAYS);
    uint32_t slot = fatOpenTableEnter(fs, directory.firstCluster, fatEntryKey(&directory), writing);
    if (!slot) return FAT_INTERNAL_ERROR;
    *static_cast<FATOBJECT*>(file) = FATOBJECT{};
    file->volume = fs;
    file->tableSlot = slot;
    if (isExfat(fs)) {
        const uint8_t* set = fs->entrySetBuffer;
        file->parentCluster = directory.firstCluster;
        // The low 8 bits of the size make room for the chain state: size 0x8000 with state 2 is
        // kept as 0x8002. With the parent's cluster and the offset this lets fatLoadObjectEntrySet
        // find the set again.
        file->parentSize = static_cast<uint32_t>((directory.size & ~0xFFULL) | directory.chainState);
        file->parentOffset = directory.setOffset;
        file->firstCluster = ld32(set + kExfatFirstCluster);
        file->size = ld64(set + kExfatDataLength);
        // An entry may claim more valid bytes than its size; the smaller value keeps the valid
        // length within the file.
        file->validLength = std::min(file->size, ld64(set + kExfatValidLength));
        file->chainState = set[kExfatStreamFlags] & kChainContiguous;
        file->attributes = static_cast<uint8_t>(ld16(set + 4));
    } else {
        file->entrySector = directory.sector;
        file->entry = directory.entry;
        file->firstCluster = fatEntryCluster(fs, directory.entry);
        file->size = file->validLength = ld32(directory.entry + 28);
        file->attributes = directory.entry[11];
    }
    file->mountId = fs->mountId;
    // The creating and appending bits have done their work and are dropped. Access rights and the
    // modified mark remain.
    file->mode = static_cast<uint8_t>(mode & (FAT_READ | FAT_WRITE | kFileModified));
    file->error = 0;
    file->position = 0;
    file->cluster = 0;
    file->readLoop = FatLoopCheck{};
    file->sector = 0;
    std::memset(file->buffer, 0, sizeof file->buffer);
    // The whole of FAT_OPEN_APPEND must be set, not just some bit of it. An empty file is already
    // at its end. If the move fails the table slot is already taken, and f_open or f_openfound
    // releases it.
    if ((mode & FAT_OPEN_APPEND) == FAT_OPEN_APPEND && file->size) result = moveTo(file, file->size, false);
    return result;
}

}  // namespace

FATRESULT f_open(FATFILE* file, const uint16_t* path, uint8_t mode) {
    if (!file) return FAT_INVALID_OBJECT;
    // Cleared before the first check that can fail, so a failed open leaves no stale volume or
    // slot in the file.
    file->volume = nullptr;
    file->tableSlot = 0;
    mode &= 0x3F;
    FatOperation op(&path, mode);
    if (op.result != FAT_OK) return op.result;
    FATRESULT result = openAt(file, op, path, mode);
    if (result != FAT_OK) {
        if (file->tableSlot) fatOpenTableRelease(file->tableSlot);
        file->volume = nullptr;
        file->tableSlot = 0;
    }
    return result;
}

FATRESULT f_openfound(FATFILE* file, const FATDIR* before, uint8_t mode) {
    if (!file || !before) return FAT_INVALID_OBJECT;
    file->volume = nullptr;
    file->tableSlot = 0;
    mode &= 0x3F;
    // The scan can only lead to an entry that exists, so the creating modes have no use here.
    if (mode & (FAT_CREATE_NEW | FAT_CREATE_ALWAYS | FAT_OPEN_ALWAYS)) return FAT_DENIED;
    // `before` is a scan standing just ahead of the wanted entry. Reading on from a copy finds
    // that entry without following a path and leaves the caller's scan where it was.
    FATDIR directory = *before;
    directory.tableSlot = 0;  // a scan of the copy, not the search's own
    FatOperation op(&directory);
    if (op.result != FAT_OK) return op.result;
    FATRESULT result = fatDirReadNext(&directory);
    if (result == FAT_OK && directory.damaged) result = FAT_DISK_ERROR;
    if (result == FAT_OK) result = fatOpenTableCheck(op.fs, directory.firstCluster, fatEntryKey(&directory), mode);
    if (result == FAT_OK) {
        uint8_t attributes = fatEntryAttributes(&directory);
        if (attributes & AM_DIRECTORY) return FAT_NO_FILE;
        if ((mode & FAT_WRITE) && (attributes & AM_READONLY)) return FAT_DENIED;
        result = openEntry(file, op.fs, directory, mode);
    }
    if (result != FAT_OK) {
        if (file->tableSlot) fatOpenTableRelease(file->tableSlot);
        file->volume = nullptr;
        file->tableSlot = 0;
    }
    return result;
}

FATRESULT f_read(FATFILE* file, void* buffer, uint32_t count, uint32_t* done) {
    *done = 0;
    FatOperation op(file);
    if (op.result != FAT_OK) return op.result;
    if (file->error) return static_cast<FATRESULT>(file->error);
    // done counts the bytes that arrived before an error, so a file with a broken chain still
    // yields its first part.
    return readData(file, static_cast<uint8_t*>(buffer), count, done);
}

bool f_datarun(FATFILE* file, uint32_t count, uint64_t* sector, uint64_t* sectors) {
    FatOperation op(file);
    if (op.result != FAT_OK || file->error || !(file->mode & FAT_READ) || count == 0) return false;
    FATFS* fs = op.fs;
    // Only a protected volume qualifies: the caller reads the sectors itself, past the file's
    // buffer, and must not miss a write.
    if (!(fatdisk_status(fs->drive) & STA_PROTECT)) return false;
    const uint64_t valid = isExfat(fs) ? file->validLength : file->size;
    const uint64_t end = file->position + count;
    // Bytes past the valid length have to read as zeros, which the raw sectors would not give.
    if (end > file->size || end > valid) return false;
    // Past the first cluster only along a chain the entry says is contiguous (exFAT's).
    const uint64_t lastCluster = (end - 1) / clusterBytes(fs);
    if (lastCluster > 0 && !(isExfat(fs) && (file->chainState & 3) == kChainContiguous)) return false;
    if (file->firstCluster < 2 || file->firstCluster + lastCluster >= fs->fatEntryCount) return false;
    *sector = fatClusterSector(fs, file->firstCluster) + file->position / kFatSectorSize;
    *sectors = (file->position % kFatSectorSize + count + kFatSectorSize - 1) / kFatSectorSize;
    // Partly used sectors count in full: with 512-byte sectors, 1000 bytes from offset 100 of a
    // sector take 3.
    return true;
}

FATRESULT f_write(FATFILE* file, const void* buffer, uint32_t count, uint32_t* done) {
    *done = 0;
    FatOperation op(file);
    if (op.result != FAT_OK) return op.result;
    if (file->error) return static_cast<FATRESULT>(file->error);
    if (!(file->mode & FAT_WRITE)) return FAT_DENIED;
    FATRESULT result = fillGap(file);
    if (result != FAT_OK) return result;
    uint64_t written = 0;
    result = writeData(file, static_cast<const uint8_t*>(buffer), count, &written);
    *done = static_cast<uint32_t>(written);
    return result;
}

FATRESULT f_seek(FATFILE* file, uint64_t offset) {
    FatOperation op(file);
    if (op.result != FAT_OK) return op.result;
    if (file->error) return static_cast<FATRESULT>(file->error);
    FATFS* fs = op.fs;
    if (!isExfat(fs)) offset = std::min(offset, kFatFileBytesLimit);
    // This must run before moveTo changes file->cluster, which is taken as the end of the growing
    // fragment.
    FATRESULT result = finishLastFragment(file);
    if (result != FAT_OK) return latch(file, result);
    // A file opened without write access cannot grow, so the seek stops at its end.
    if (offset > file->size && !(file->mode & FAT_WRITE)) offset = file->size;
    if (offset <= file->size) {
        result = moveTo(file, offset, false);
    } else if (isExfat(fs)) {
        // The new clusters lie past the valid length: they read as zeros without being written.
        result = moveTo(file, offset, true);
        // On a full volume moveTo stops early and still succeeds, so the size is taken from the
        // position reached, not from the offset asked for.
        file->size = std::max(file->size, file->position);
        file->mode |= kFileModified;
    } else {
        // FAT keeps no valid length: the bytes from the old end on are written as zeros.
        uint64_t written = 0;
        result = moveTo(file, file->size, false);
        if (result == FAT_OK) result = writeData(file, nullptr, offset - file->size, &written);
    }
    return result == FAT_OK ? FAT_OK : latchWriting(file, result);
}

FATRESULT f_truncate(FATFILE* file) {
    FatOperation op(file);
    if (op.result != FAT_OK) return op.result;
    if (file->error) return static_cast<FATRESULT>(file->error);
    if (!(file->mode & FAT_WRITE)) return FAT_DENIED;
    FATRESULT result = finishLastFragment(file);
    if (result == FAT_OK && file->position < file->size) {
        // The hint may lie in the part that goes.
        file->hintPosition = 0;
        file->hintCluster = 0;
        if (file->position == 0) {
            if (file->firstCluster) result = fatFreeChain(file, file->firstCluster, 0);
            file->firstCluster = 0;
            file->cluster = 0;
        } else {
            // The current cluster holds the last byte kept, so its link begins the part to free.
            // With 4096-byte clusters, a cut at 8192 keeps index 1 and frees from index 2 on. An
            // end mark lies past fatEntryCount and leaves nothing to free.
            uint32_t next = fatReadEntry(file, file->cluster);
            if (next == kChainDiskError || next < 2)
                result = chainFault(next);
            else if (next < op.fs->fatEntryCount)
                result = fatFreeChain(file, next, file->cluster);
        }
        // Size and mark change in memory only; the directory entry follows when syncFile runs.
        file->size = file->position;
        file->validLength = std::min(file->validLength, file->size);
        file->mode |= kFileModified;
    }
    if (result == FAT_OK) result = flushBuffer(file);
    return result == FAT_OK ? FAT_OK : latch(file, result);
}

FATRESULT f_sync(FATFILE* file) {
    FatOperation op(file);
    if (op.result != FAT_OK) return op.result;
    return syncFile(file);
}

FATRESULT f_close(FATFILE* file) {
    FatOperation op(file);
    if (op.result != FAT_OK) return op.result;
    FATRESULT result = syncFile(file);
    // When the sync fails the file stays open with its table slot, so the close can be tried
    // again.
    if (result != FAT_OK) return result;
    result = fatOpenTableRelease(file->tableSlot);
    file->tableSlot = 0;
    file->volume = nullptr;
    return result;
}

FATRESULT f_setaccess(FATFILE* file, uint32_t dateTime) {
    FatOperation op(file);
    if (op.result != FAT_OK) return op.result;
    FATFS* fs = op.fs;
    // The stamp would leave a dirty window that no later load could write back.
    if (fatdisk_status(fs->drive) & STA_PROTECT) return FAT_WRITE_PROTECTED;
    if (dateTime == 0) dateTime = fatdisk_time();
    FATRESULT result;
    if (isExfat(fs)) {
        // The set is stored as it was loaded, with only the access stamp changed. If the file is
        // marked modified, a later syncFile replaces this stamp with its own time.
        if ((result = fatFinishFirstFragment(file)) != FAT_OK || (result = finishLastFragment(file)) != FAT_OK)
            return result;
        FATDIR scan;
        if ((result = fatLoadObjectEntrySet(&scan, file)) != FAT_OK) return result;
        st32(fs->entrySetBuffer + kExfatAccessed, dateTime);
        result = fatStoreEntrySet(&scan);
    } else {
        result = fatLoadWindow(fs, file->entrySector);
        if (result == FAT_OK) {
            st16(file->entry + kFatAccessDate, static_cast<uint16_t>(dateTime >> 16));
            fs->windowDirty = 1;
        }
    }
    return result == FAT_OK ? fatSyncVolume(fs) : result;
}
