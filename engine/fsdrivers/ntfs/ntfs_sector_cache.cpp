#include "engine/fsdrivers/ntfs/ntfs_sector_cache.h"

#include <string.h>
#include <time.h>

#include <cstdlib>

#include "base/memory/secure_wipe.h"

namespace {

// Recency of use; monotonic, so that equal stamps are rare.
uint64_t now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

bool overlaps(const iVolumeCacheEntry& entry, uint64_t first, uint64_t count) {
    return entry.sectorCount != 0 && entry.startSector < first + count && first < entry.startSector + entry.sectorCount;
}

bool holds(const iVolumeCacheEntry& entry, uint64_t first, uint64_t count) {
    return entry.sectorCount != 0 && entry.startSector <= first &&
           first + count <= entry.startSector + entry.sectorCount;
}

void emptyEntry(iVolumeCacheEntry& entry, uint32_t unitSize) {
    if (entry.buffer) {
        secure_wipe(entry.buffer, entry.sectorCount * unitSize);
        std::free(entry.buffer);
    }
    entry.buffer = nullptr;
    entry.sectorCount = 0;
    entry.startSector = 0;
}

// The table exists and matches the volume's sector size.
bool tableUsable(const iVolume& volume, uint32_t sectorSize) {
    return volume.readCache.entries && volume.readCache.count == kNtfsCacheEntryCount &&
           volume.readCache.unitSize == sectorSize;
}

bool ensureTable(iVolume& volume, uint32_t sectorSize) {
    if (tableUsable(volume, sectorSize)) return true;
    if (volume.readCache.entries) return false;  // built for another sector size
    auto* entries = static_cast<iVolumeCacheEntry*>(std::calloc(kNtfsCacheEntryCount, sizeof(iVolumeCacheEntry)));
    if (!entries) return false;
    volume.readCache.entries = entries;
    volume.readCache.count = kNtfsCacheEntryCount;
    volume.readCache.unitSize = sectorSize;
    return true;
}

// An empty slot, else the entry of lowest priority or oldest use, emptied.
iVolumeCacheEntry& takeVictim(iVolume& volume) {
    iVolumeCacheEntry* entries = volume.readCache.entries;
    iVolumeCacheEntry* candidate = nullptr;
    for (int i = static_cast<int>(volume.readCache.count) - 1; i >= 0; --i) {
        iVolumeCacheEntry& entry = entries[i];
        if (entry.sectorCount == 0) {
            candidate = &entry;
            break;
        }
        if (!candidate || static_cast<int32_t>(entry.priority) < static_cast<int32_t>(candidate->priority) ||
            entry.lastUse < candidate->lastUse) {
            candidate = &entry;
        }
    }
    emptyEntry(*candidate, volume.readCache.unitSize);
    return *candidate;
}

// Fills a fresh entry; the data comes from `source` when given. Returns the
// entry, or none when no buffer could be allocated.
iVolumeCacheEntry* fillEntry(iVolume& volume, uint64_t first, uint64_t count, uint32_t priority, const void* source) {
    iVolumeCacheEntry& entry = takeVictim(volume);
    auto* buffer = static_cast<uint8_t*>(std::malloc(count * volume.readCache.unitSize));
    if (!buffer) return nullptr;
    if (source) memcpy(buffer, source, count * volume.readCache.unitSize);
    entry.startSector = first;
    entry.sectorCount = count;
    entry.buffer = buffer;
    entry.priority = priority;
    entry.lastUse = now();
    return &entry;
}

void copyOut(const iVolumeCacheEntry& entry, uint32_t unitSize, uint64_t first, void* buffer, uint64_t count) {
    memcpy(buffer, entry.buffer + (first - entry.startSector) * unitSize, count * unitSize);
}

// Reads a 256 KiB run that starts at `first` and ends before the next cached
// run, and serves the request from it. False when it cannot serve it.
bool readAhead(iVolume& volume, uint32_t sectorSize, uint64_t first, void* buffer, uint64_t count) {
    if (volume.readCachePriority == 0) return false;
    uint64_t span = kNtfsReadAheadBytes / sectorSize;
    const uint64_t sectorCount = volume.getSectorCount();
    if (count > span || first >= sectorCount) return false;
    if (span > sectorCount - first) span = sectorCount - first;
    if (tableUsable(volume, sectorSize)) {
        bool clear = false;
        for (int attempt = 0; attempt < 21 && !clear; ++attempt) {
            clear = true;
            for (uint32_t i = 0; i < volume.readCache.count; ++i) {
                const iVolumeCacheEntry& entry = volume.readCache.entries[i];
                if (!overlaps(entry, first, span)) continue;
                if (entry.startSector <= first) return false;
                span = entry.startSector - first;
                clear = false;
                break;
            }
        }
        if (!clear) return false;
    }
    if (span < count) return false;
    if (!ensureTable(volume, sectorSize)) return false;
    iVolumeCacheEntry* entry = fillEntry(volume, first, span, volume.readCachePriority, nullptr);
    if (!entry) return false;
    if (volume.readSectors(first, entry->buffer, span) != 0) {
        emptyEntry(*entry, sectorSize);
        return false;
    }
    copyOut(*entry, sectorSize, first, buffer, count);
    return true;
}

}  // namespace

int ntfs_cache_read(iVolume& volume, uint64_t first, void* buffer, uint64_t count) {
    const uint32_t sectorSize = volume.getSectorSize();
    if (tableUsable(volume, sectorSize)) {
        for (int i = static_cast<int>(volume.readCache.count) - 1; i >= 0; --i) {
            iVolumeCacheEntry& entry = volume.readCache.entries[i];
            if (!overlaps(entry, first, count)) continue;
            if (!holds(entry, first, count)) break;
            entry.lastUse = now();
            copyOut(entry, sectorSize, first, buffer, count);
            return 0;
        }
    }
    if (readAhead(volume, sectorSize, first, buffer, count)) return 0;
    const int rc = volume.readSectors(first, buffer, count);
    if (rc != 0) return rc;
    ntfs_cache_store(volume, first, buffer, count, volume.readCachePriority);
    return 0;
}

void ntfs_cache_store(iVolume& volume, uint64_t first, const void* data, uint64_t count, uint32_t priority) {
    const uint32_t sectorSize = volume.getSectorSize();
    if (count == 0 || sectorSize == 0) return;
    bool held = false;
    if (volume.readCache.entries) {
        const uint32_t unitSize = volume.readCache.unitSize;
        for (int i = static_cast<int>(volume.readCache.count) - 1; i >= 0; --i) {
            iVolumeCacheEntry& entry = volume.readCache.entries[i];
            if (!overlaps(entry, first, count)) continue;
            if (holds(entry, first, count) && unitSize == sectorSize) {
                memcpy(entry.buffer + (first - entry.startSector) * unitSize, data, count * unitSize);
                entry.lastUse = now();
                held = true;
            } else {
                emptyEntry(entry, unitSize);
            }
        }
    }
    if (held || priority == 0 || count * sectorSize > kNtfsReadAheadBytes) return;
    if (!ensureTable(volume, sectorSize)) return;
    fillEntry(volume, first, count, priority, data);
}
