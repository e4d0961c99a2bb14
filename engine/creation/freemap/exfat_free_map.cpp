/*
 * Finds the free space of an exFAT volume from its allocation bitmap and returns it as byte
 * extents. The init function checks the boot region, attaches an ExfatVolumeData to the volume and
 * installs the two callbacks, so it must succeed before exfat_parse_bitmap runs. That function
 * follows the root directory's FAT chain to the bitmap entry, reads the bitmap along its own
 * chain, confirms that the clusters of both chains are marked in use, and only then collects the
 * clear bits. Both walks share one ExfatChains, and failures after the initial format test are
 * recorded on the volume.
 */
#include "engine/creation/freemap/exfat_free_map.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

uint32_t exfatLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint64_t exfatLe64(const unsigned char* p) { return exfatLe32(p) | uint64_t{exfatLe32(p + 4)} << 32; }

// The copy of sector 0 and what the scan derives from it (the volume's volumeData).
struct ExfatVolumeData {
    // The raw sector as read by the init function; the fields below are decoded from the same
    // bytes.
    unsigned char bootSector[512];
    uint32_t bytesShift;
    uint32_t sectorsShift;
    uint32_t fatOffset;   // in sectors
    uint32_t fatLength;   // in sectors
    uint32_t heapOffset;  // in sectors
    uint32_t clusterCount;
    // Cluster numbers start at 2, so valid ones run from 2 to clusterCount + 1.
    uint32_t rootCluster;
};

void exfatReleaseVolume(tvm_legacy_volume* volume) {
    // The volume owns this block from a successful init until here; clearing the pointer leaves no
    // stale reference behind.
    tvm_legacy_fs_put_data(volume->volumeData);
    volume->volumeData = nullptr;
}

// Sector 0's fields, checked against each other and the window; 0 or 5.
int32_t exfatCheckGeometry(tvm_legacy_volume* volume, const unsigned char* boot) {
    const uint32_t bytesShift = boot[108];
    const uint32_t sectorsShift = boot[109];
    // The 32-bit fields are widened so that sums such as clusters + 2 and fatOffset + fatLength
    // cannot wrap.
    const uint64_t rootCluster = exfatLe32(boot + 96);
    const uint64_t fatLength = exfatLe32(boot + 84);
    const uint64_t fatOffset = exfatLe32(boot + 80);
    const uint64_t clusters = exfatLe32(boot + 92);
    const uint64_t heapOffset = exfatLe32(boot + 88);
    const uint64_t volumeLength = exfatLe64(boot + 72);
    const unsigned flags = boot[106] | boot[107] << 8;
    // Sectors of 512 to 4096 bytes and clusters of at most 32 MiB. These limits also keep the
    // later shifts in range and let the cluster size fit 32 bits.
    if (bytesShift < 9 || bytesShift > 12 || bytesShift + sectorsShift > 25) return EIO;
    if (clusters < 1 || clusters > 0xFFFFFFF5 || rootCluster < 2 || rootCluster >= clusters + 2) return EIO;
    // Active FAT, volume dirty and media failure: a volume in any of these states is not taken.
    if (fatLength == 0 || fatOffset < 24 || (flags & 7) != 0) return EIO;
    // Shifting the source length down, rather than the volume length up, avoids overflow for a
    // huge length field.
    if (volumeLength < 1 || volumeLength > tvm_fs_source_length(volume) >> bytesShift) return EIO;
    // The order on disk is FAT, then cluster heap, then the volume's end. Having the heap start
    // inside the volume keeps the next subtraction from wrapping.
    if (fatOffset + fatLength > heapOffset || heapOffset >= volumeLength) return EIO;
    if ((volumeLength - heapOffset) >> sectorsShift < clusters) return EIO;
    // Four bytes per cluster plus 8 for the two reserved entries: 1000 clusters need 4008 bytes,
    // which eight 512-byte sectors hold.
    if (fatLength << bytesShift < clusters * 4 + 8) return EIO;
    // exFAT requires zeros where a FAT boot sector keeps its parameters.
    for (int at = 11; at < 64; ++at) {
        if (boot[at] != 0) return EIO;
    }
    return 0;
}

// The boot region's checksum (sectors 0 to 10) repeated through sector 11; 0 or 5.
int32_t exfatCheckBootChecksum(tvm_legacy_volume* volume, uint32_t bytesShift) {
    const uint64_t sectorSize = uint64_t{1} << bytesShift;
    auto* region =
        static_cast<unsigned char*>(tvm_legacy_fs_get_data(volume, 0, static_cast<ssize_t>(12 * sectorSize)));
    if (region == nullptr) return static_cast<int32_t>(volume->error);
    uint32_t checksum = 0;
    for (uint64_t at = 0; at < 11 * sectorSize; ++at) {
        // The volume flags (106 and 107) and the percentage in use (112) change in normal use, so
        // the checksum leaves them out.
        if (at == 106 || at == 107 || at == 112) continue;
        // Rotates right by one bit, then adds the byte modulo 2^32: a checksum of 3 and a byte of
        // 0 give 0x80000001.
        checksum = ((checksum & 1) != 0 ? 0x80000000u : 0) + (checksum >> 1) + region[at];
    }
    int32_t code = 0;
    // Each 32-bit word of sector 11 must equal the checksum. A mismatch is only noted, so the
    // buffer is released in one place.
    for (uint64_t at = 11 * sectorSize; at < 12 * sectorSize; at += 4) {
        if (exfatLe32(region + at) != checksum) code = EIO;
    }
    tvm_legacy_fs_put_data(region);
    return code == 0 ? 0 : tvm_fs_error(volume, code);
}

// The clusters the chains walked so far, a cluster belonging to at most one
// chain, and the FAT sector last read (chains are followed a sector at a time).
struct ExfatChains {
    unsigned char* visited = nullptr;  // bit n for cluster number n
    unsigned char* fatSector = nullptr;
    // No sector can have this number, so the first lookup has to read.
    uint64_t loadedSector = UINT64_MAX;
    // The cluster the walk stands on; the start and next functions change it only to a number they
    // have checked and marked.
    uint32_t current = 0;
};

bool exfatVisited(const ExfatChains& chains, uint64_t cluster) {
    return (chains.visited[cluster / 8] >> (cluster % 8) & 1) != 0;
}
void exfatMarkVisited(ExfatChains& chains, uint64_t cluster) {
    chains.visited[cluster / 8] |= static_cast<unsigned char>(1u << (cluster % 8));
}

// Starts a chain at `cluster`: 0, or -1 with the error recorded.
int32_t exfat_chain_start(tvm_legacy_volume* volume, const ExfatVolumeData& data, ExfatChains& chains,
                          uint64_t cluster) {
    if (cluster < 2 || cluster > uint64_t{data.clusterCount} + 1) return tvm_fs_error(volume, EIO), -1;
    // The first chain allocates the buffers; a later one reuses them and keeps the marks, which is
    // how an overlap between chains shows.
    if (chains.visited == nullptr) {
        const uint64_t fatBytes = uint64_t{data.fatLength} << data.bytesShift;
        if (fatBytes > tessarine::freemap::kMaxBuffer) return tvm_fs_error(volume, ENOBUFS), -1;
        // Makes sure that the entry of the highest valid cluster number lies inside the table.
        if (fatBytes / 4 < uint64_t{data.clusterCount} + 2) return tvm_fs_error(volume, EIO), -1;
        chains.fatSector = static_cast<unsigned char*>(tvm_fs_allocate(volume, uint64_t{1} << data.bytesShift));
        if (chains.fatSector == nullptr) return -1;
        // One bit for each number from 0 to clusterCount + 1, rounded up to bytes: 6 clusters need
        // 8 bits and one byte, 7 clusters need two bytes.
        chains.visited = static_cast<unsigned char*>(tvm_fs_allocate(volume, (uint64_t{data.clusterCount} + 9) / 8));
        if (chains.visited == nullptr) return -1;
    }
    if (exfatVisited(chains, cluster)) return tvm_fs_error(volume, EIO), -1;
    exfatMarkVisited(chains, cluster);
    chains.current = static_cast<uint32_t>(cluster);
    return 0;
}

// 1 with the next cluster current, 0 at the chain's end, -1 on a failure.
int32_t exfat_chain_next(tvm_legacy_volume* volume, const ExfatVolumeData& data, ExfatChains& chains) {
    if (tvm_fat_check_progress(volume) != 0) return -1;
    const uint64_t entry = uint64_t{chains.current} * 4;
    const uint64_t sector = entry >> data.bytesShift;
    // Neighbouring entries often share a sector, so it is read again only when the sector changes.
    // With 512-byte sectors, cluster 300 has its entry at byte 1200, which is sector 2, offset
    // 176.
    if (sector != chains.loadedSector) {
        const ssize_t sectorSize = ssize_t{1} << data.bytesShift;
        if (tvm_legacy_fs_read_data(volume, chains.fatSector, (data.fatOffset + sector) << data.bytesShift,
                                    sectorSize) < 0) {
            return -1;
        }
        // Set only after a successful read, so the number always matches the buffer's contents.
        chains.loadedSector = sector;
    }
    const uint32_t next = exfatLe32(chains.fatSector + (entry & ((uint64_t{1} << data.bytesShift) - 1)));
    // Values from 0xFFFFFFF8 up end the chain.
    if (next >= 0xFFFFFFF8) return 0;
    // Refuses free entries (0), the bad-cluster mark 0xFFFFFFF7, which is above the highest
    // allowed cluster number, and a cluster already walked. The last test also ends loops.
    if (next < 2 || next > uint64_t{data.clusterCount} + 1 || exfatVisited(chains, next)) {
        return tvm_fs_error(volume, EIO), -1;
    }
    exfatMarkVisited(chains, next);
    chains.current = next;
    return 1;
}

uint64_t exfatClusterOffset(const ExfatVolumeData& data, uint64_t cluster) {
    // Cluster 2 is the first of the heap. With 512-byte sectors, 8 sectors per cluster and the
    // heap at sector 2048, cluster 5 starts at sector 2072, byte 1060864.
    return (((cluster - 2) << data.sectorsShift) + data.heapOffset) << data.bytesShift;
}

struct ExfatBitmapEntry {
    bool found = false;
    uint32_t firstCluster = 0;
    uint64_t length = 0;
};

// Finds the allocation bitmap's entry in the root directory.
int32_t exfatFindBitmap(tvm_legacy_volume* volume, const ExfatVolumeData& data, ExfatChains& chains,
                        unsigned char* cluster, uint64_t clusterSize, ExfatBitmapEntry& bitmap) {
    if (exfat_chain_start(volume, data, chains, data.rootCluster) != 0) return -1;
    for (;;) {
        if (tvm_legacy_fs_read_data(volume, cluster, exfatClusterOffset(data, chains.current),
                                    static_cast<ssize_t>(clusterSize)) < 0) {
            return -1;
        }
        for (uint64_t at = 0; at < clusterSize; at += 32) {
            const unsigned char* entry = cluster + at;
            // A zero type byte ends the directory, so later entries and clusters are not read.
            // Success here does not mean that a bitmap was found; the caller tests `found`.
            if (entry[0] == 0x00) return 0;
            if (entry[0] != 0x81) continue;
            // A second bitmap entry, or one with any flag set, is refused, as only a single-FAT
            // volume is accepted.
            if (bitmap.found || entry[1] != 0) return tvm_fs_error(volume, EIO), -1;
            bitmap = ExfatBitmapEntry{true, exfatLe32(entry + 20), exfatLe64(entry + 24)};
        }
        const int32_t step = exfat_chain_next(volume, data, chains);
        // The end of the chain (0) ends the search normally; a negative step is a failure.
        if (step <= 0) return step;
    }
}

// Reads the bitmap along its own chain into `bits` (`length` bytes).
int32_t exfatReadBitmap(tvm_legacy_volume* volume, const ExfatVolumeData& data, ExfatChains& chains,
                        uint32_t firstCluster, unsigned char* bits, uint64_t length, uint64_t clusterSize) {
    if (exfat_chain_start(volume, data, chains, firstCluster) != 0) return -1;
    uint64_t done = 0;
    for (;;) {
        // The last piece is cut to what remains: 5000 bytes in 4096-byte clusters are read as 4096
        // and 904.
        const uint64_t piece = length - done < clusterSize ? length - done : clusterSize;
        if (tvm_legacy_fs_read_data(volume, bits + done, exfatClusterOffset(data, chains.current),
                                    static_cast<ssize_t>(piece)) < 0) {
            return -1;
        }
        done += piece;
        // Tested before the next step, so no further cluster is needed once the bytes are
        // complete; a chain that ends earlier is an error.
        if (done == length) return 0;
        const int32_t step = exfat_chain_next(volume, data, chains);
        if (step < 0) return -1;
        if (step == 0) return tvm_fs_error(volume, EIO), -1;
    }
}

// Every cluster of the directory and bitmap chains must be marked in use.
int32_t exfatCheckChainsUsed(tvm_legacy_volume* volume, const ExfatVolumeData& data, const ExfatChains& chains,
                             const unsigned char* bits) {
    const uint64_t visitedBytes = (uint64_t{data.clusterCount} + 9) / 8;
    for (uint64_t at = 0; at < visitedBytes; ++at) {
        if (at % 512 == 0 && tvm_fat_check_progress(volume) != 0) return -1;
        // Skips eight unmarked bytes at once; the loop's own increment adds the eighth. Skips
        // start at multiples of 8, so the progress check at multiples of 512 is not jumped over.
        if (at % 8 == 0 && visitedBytes - at >= 8) {
            uint64_t word;
            std::memcpy(&word, chains.visited + at, sizeof(word));
            if (word == 0) {
                at += 7;
                continue;
            }
        }
        // Each round handles the lowest set bit and then clears it.
        for (unsigned marks = chains.visited[at]; marks != 0; marks &= marks - 1) {
            // Mark n stands for cluster n, but bit 0 of the bitmap stands for cluster 2. Byte 1,
            // bit 3 is cluster 11, so bitmap bit 9. Numbers 0 and 1 are never marked, so the
            // subtraction cannot wrap.
            const uint64_t bit = at * 8 + static_cast<unsigned>(__builtin_ctz(marks)) - 2;
            if ((bits[bit / 8] >> (bit % 8) & 1) == 0) return tvm_fs_error(volume, EIO), -1;
        }
    }
    return 0;
}

// Runs of clear bits, in cluster order, as byte extents.
tvm_legacy_extent* exfatFreeRuns(tvm_legacy_volume* volume, const ExfatVolumeData& data, const unsigned char* bits) {
    const uint64_t clusterSize = uint64_t{1} << (data.bytesShift + data.sectorsShift);
    tvm_legacy_extent_list list{};
    uint64_t runStart = 0;
    uint64_t runLength = 0;
    auto flush = [&]() {
        if (runLength == 0) return 0;
        // runStart counts from the first heap cluster, so no 2 is subtracted here.
        const uint64_t offset = (uint64_t{data.heapOffset} + (runStart << data.sectorsShift)) << data.bytesShift;
        const int32_t added = tvm_legacy_extent_list_add(volume, &list, offset, runLength * clusterSize);
        if (added != 0 && volume->error == ENOMEM) {
            std::fputs("ExFAT: Failed to allocate new free space extent\n", stderr);
        }
        runLength = 0;
        return added;
    };
    const uint64_t count = data.clusterCount;
    for (uint64_t i = 0; i < count;) {
        if (i % 4096 == 0 && tvm_fat_check_progress(volume) != 0) break;
        // Sixty-four clusters at once where they are all free or all in use.
        if (i % 64 == 0 && count - i >= 64) {
            uint64_t word;
            std::memcpy(&word, bits + i / 8, sizeof(word));
            if (word == 0 || word == UINT64_MAX) {
                if (word == 0) {
                    if (runLength == 0) runStart = i;
                    runLength += 64;
                } else if (flush() != 0) {
                    break;
                }
                i += 64;
                continue;
            }
        }
        if ((bits[i / 8] >> (i % 8) & 1) == 0) {
            if (runLength == 0) runStart = i;
            ++runLength;
        } else if (flush() != 0) {
            break;
        }
        ++i;
    }
    // A run that reaches the last cluster has no used cluster after it to end it.
    if (volume->error == 0) flush();
    if (volume->error != 0) {
        // After a failure the extents gathered so far are dropped, so a partial list is not
        // returned.
        tvm_legacy_fs_put_extent_list(list.head);
        return nullptr;
    }
    return list.head;
}

}  // namespace

extern "C" {

int32_t tvm_legacy_exfat_init_volume(tvm_legacy_volume* volume) {
    tessarine::freemap::WipedBytes<512> sector;
    const unsigned char* boot = sector.bytes;
    if (tvm_legacy_fs_read_data(volume, sector.bytes, 0, sizeof(sector.bytes)) != sizeof(sector.bytes)) return EIO;
    // A sector that is not exFAT 1.0 with one FAT returns ENOTSUP without recording an error here;
    // the checks after this one do record theirs.
    if (std::memcmp(boot + 3, "EXFAT   ", 8) != 0 || boot[510] != 0x55 || boot[511] != 0xAA || boot[105] != 1 ||
        boot[104] != 0 || boot[110] != 1) {
        return ENOTSUP;
    }
    if (exfatCheckGeometry(volume, boot) != 0) return tvm_fs_error(volume, EIO);
    // The shift was range-checked just above, which limits this read to 12 sectors of 4096 bytes.
    if (exfatCheckBootChecksum(volume, boot[108]) != 0) return static_cast<int32_t>(volume->error);

    auto* data = static_cast<ExfatVolumeData*>(tvm_fs_allocate(volume, sizeof(ExfatVolumeData)));
    if (data == nullptr) return static_cast<int32_t>(volume->error);
    std::memcpy(data->bootSector, boot, sizeof(data->bootSector));
    data->bytesShift = boot[108];
    data->sectorsShift = boot[109];
    data->fatOffset = exfatLe32(boot + 80);
    data->fatLength = exfatLe32(boot + 84);
    data->heapOffset = exfatLe32(boot + 88);
    data->clusterCount = exfatLe32(boot + 92);
    data->rootCluster = exfatLe32(boot + 96);

    volume->base = 0;
    volume->unitSize = 1u << (data->bytesShift + data->sectorsShift);
    // The volume's fields are set only after the checks and the allocation have succeeded.
    volume->volumeData = data;
    volume->freeExtents = exfat_parse_bitmap;
    volume->release = exfatReleaseVolume;
    return 0;
}

tvm_legacy_extent* exfat_parse_bitmap(tvm_legacy_volume* volume) {
    const auto& data = *static_cast<const ExfatVolumeData*>(volume->volumeData);
    const uint64_t clusterSize = volume->unitSize;
    // One bit per cluster, without the two reserved numbers that the visited marks include.
    const uint64_t bitmapBytes = (uint64_t{data.clusterCount} + 7) / 8;
    ExfatChains chains;
    ExfatBitmapEntry entry;
    unsigned char* bits = nullptr;
    tvm_legacy_extent* list = nullptr;
    auto* cluster = static_cast<unsigned char*>(tvm_fs_allocate(volume, clusterSize));
    if (cluster != nullptr && exfatFindBitmap(volume, data, chains, cluster, clusterSize, entry) == 0) {
        // The entry may claim more bytes than the clusters need, up to the buffer limit; only
        // bitmapBytes are read.
        if (!entry.found || entry.length > tessarine::freemap::kMaxBuffer || entry.length < bitmapBytes) {
            tvm_fs_error(volume, EIO);
        } else if ((bits = static_cast<unsigned char*>(tvm_fs_allocate(volume, bitmapBytes))) != nullptr &&
                   exfatReadBitmap(volume, data, chains, entry.firstCluster, bits, bitmapBytes, clusterSize) == 0 &&
                   exfatCheckChainsUsed(volume, data, chains, bits) == 0) {
            list = exfatFreeRuns(volume, data, bits);
        }
    }
    // Every path ends here, including failures, when buffers that were not reached are still null.
    // The chain buffers are allocated in exfat_chain_start but released here.
    tvm_legacy_fs_put_data(cluster);
    tvm_legacy_fs_put_data(bits);
    tvm_legacy_fs_put_data(chains.fatSector);
    tvm_legacy_fs_put_data(chains.visited);
    return list;
}

}  // extern "C"
