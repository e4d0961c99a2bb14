// The free-space map entry points: detection, the reader's scan, and the
// checks every map passes before it is handed out.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/memory/secure_wipe.h"
#include "engine/creation/freemap/exfat_free_map.h"
#include "engine/creation/freemap/fat_free_map.h"
#include "engine/creation/freemap/hfsp_free_map.h"
#include "engine/creation/freemap/legacy_volume.h"
#include "engine/interface/c/tvm_tvc.h"
#include "platform/thread/main_thread.h"

namespace {

// True when the little-endian type at byte 24 is 1, "NXSB" stands at byte 32 and the little-endian
// block size at byte 36 is 4096. A container with another block size answers false and goes on to
// the other readers.
bool looksLikeApfs(const unsigned char* block) {
    const unsigned objectType = block[24] | block[25] << 8;
    const uint32_t blockSize = static_cast<uint32_t>(block[36]) | static_cast<uint32_t>(block[37]) << 8 |
                               static_cast<uint32_t>(block[38]) << 16 | static_cast<uint32_t>(block[39]) << 24;
    return objectType == 1 && std::memcmp(block + 32, "NXSB", 4) == 0 && blockSize == 4096;
}

// The reader's initializer for this image; 0 or the code to answer.
int32_t initializeReader(tvm_legacy_volume& volume, const unsigned char* sector, uint64_t length) {
    // The name at byte 3 is tested before the length, so an exFAT image shorter than 2048 bytes
    // still reaches its own reader.
    if (std::memcmp(sector + 3, "EXFAT   ", 8) == 0) return tvm_legacy_exfat_init_volume(&volume);
    // The two signature bytes tested below lie at 1024. An image too short for that test goes
    // straight to the FAT reader.
    if (length < 2048) return tvm_legacy_fat_init_volume(&volume);
    tessarine::freemap::WipedBytes<2> signature;
    // The caller prefers volume.error over this EIO, so a code recorded by the read wins.
    if (tvm_legacy_fs_read_data(&volume, signature.bytes, 1024, 2) != 2) return EIO;
    if (std::memcmp(signature.bytes, "H+", 2) == 0 || std::memcmp(signature.bytes, "HX", 2) == 0 ||
        std::memcmp(signature.bytes, "BD", 2) == 0) {
        return tvm_legacy_hfsp_init_volume(&volume);
    }
    return tvm_legacy_fat_init_volume(&volume);
}

// Sorted, disjoint, sector-aligned, inside the image, whole units, at most
// 0x100000 extents and a sum that fits: the list's count, or 0 when it fails.
uint64_t validatedExtentCount(const tvm_legacy_extent* head, uint64_t length, uint32_t unitSize, uint64_t& total) {
    // End of the previous extent. Touching extents pass: after 1024..2048, the next may start at
    // 2048 but not at 1536.
    uint64_t runningEnd = 0;
    uint64_t count = 0;
    total = 0;
    for (const tvm_legacy_extent* node = head; node != nullptr; node = node->next) {
        if (++count > tessarine::freemap::kMaxExtents) return 0;
        if (node->length == 0 || node->offset < runningEnd || node->offset % 512 != 0) return 0;
        // The offset is compared first so that the subtraction cannot wrap. In an image of 10240
        // bytes, an extent at 9216 may be at most 1024 long.
        if (node->offset > length || node->length > length - node->offset) return 0;
        if (node->length % unitSize != 0 || node->length > UINT64_MAX - total) return 0;
        total += node->length;
        runningEnd = node->offset + node->length;
    }
    return count;
}

// Ends a scan that failed or was refused: nothing of it stays behind.
int32_t abandonScan(tvm_legacy_volume& volume, tvm_legacy_extent* list, TVMTVCFreeMap* map, int32_t code) {
    tvm_legacy_fs_put_extent_list(list);
    // The release hook may still be null when an initializer failed early. Releasing the map also
    // clears the fatBits and unitSize set before the failure.
    if (volume.release != nullptr) volume.release(&volume);
    tvm_tvc_free_map_release(map);
    return code;
}

// Reads the first sector, picks a reader by it, lets that reader list the free extents, then
// copies the checked list into an array the map owns. From the reader's start on, each failure
// leaves through abandonScan, so the map goes back zeroed.
int32_t buildLegacyMap(const TVMTVCFreeMapSource* source, TVMTVCFreeMap* map) {
    tvm_legacy_volume volume{};
    volume.end = source->length;
    volume.context = source->context;
    volume.read = source->read;
    volume.shouldCancel = source->shouldCancel;
    if (tvm_fat_check_progress(&volume) != 0) return static_cast<int32_t>(volume.error);

    tessarine::freemap::WipedBytes<512> sector;
    if (tvm_legacy_fs_read_data(&volume, sector.bytes, 0, sizeof(sector.bytes)) != sizeof(sector.bytes)) {
        return volume.error != 0 ? static_cast<int32_t>(volume.error) : EIO;
    }
    // Answered before a reader is set up, so there is no volume data to release on this path.
    if (looksLikeApfs(sector.bytes)) return tvm_tvc_apfs_free_map(source, map);

    if (const int32_t code = initializeReader(volume, sector.bytes, source->length); code != 0 || volume.error != 0) {
        // A boot sector no reader takes is a file system this build does not handle.
        const int32_t answer = volume.error != 0 ? static_cast<int32_t>(volume.error) : code;
        return abandonScan(volume, nullptr, map, answer == EINVAL ? ENOTSUP : answer);
    }
    // The release hook tells which reader took the volume. volumeData may be read as FAT data only
    // when that hook is the FAT one.
    const auto* fat = volume.release == tvm_legacy_fat_free_volume
                          ? static_cast<const tvm_legacy_fat_data*>(volume.volumeData)
                          : nullptr;
    if (fat != nullptr) map->fatBits = fat->fatBits;
    // The second test refuses a FAT volume larger than its image: 1048576 bytes at 512 per sector
    // hold 2048 sectors, so a total of 2049 fails.
    if (volume.unitSize == 0 || volume.unitSize % 512 != 0 ||
        (fat != nullptr && source->length / fat->bytesPerSector < fat->totalSectors)) {
        return abandonScan(volume, nullptr, map, EIO);
    }

    map->unitSize = volume.unitSize;
    // A null list means either no free space or a failure. Clearing errno lets the next line tell
    // them apart and record the failure in volume.error.
    errno = 0;
    tvm_legacy_extent* list = volume.freeExtents(&volume);
    if (list == nullptr && errno != 0 && volume.error == 0) tvm_fs_error(&volume, errno);
    if (volume.error != 0) return abandonScan(volume, list, map, static_cast<int32_t>(volume.error));
    // A full volume is a success: the map keeps its unit size with a null array and a count of 0.
    if (list == nullptr) {
        volume.release(&volume);
        return 0;
    }

    uint64_t total = 0;
    const uint64_t count = validatedExtentCount(list, source->length, volume.unitSize, total);
    // The list is not empty here, so a count of 0 can only mean that a check failed.
    if (count == 0) return abandonScan(volume, list, map, EINVAL);
    auto* extents = static_cast<TVMTVCFreeExtent*>(std::calloc(count, sizeof(TVMTVCFreeExtent)));
    if (extents == nullptr) return abandonScan(volume, list, map, ENOMEM);
    uint64_t at = 0;
    for (const tvm_legacy_extent* node = list; node != nullptr; node = node->next) {
        extents[at++] = TVMTVCFreeExtent{node->offset, node->length};
    }
    map->extents = extents;
    map->count = count;
    map->totalBytes = total;
    tvm_legacy_fs_put_extent_list(list);
    volume.release(&volume);
    return 0;
}

}  // namespace

extern "C" {

int32_t tvm_tvc_filesystem_free_map(const TVMTVCFreeMapSource* source, TVMTVCFreeMap* map) {
    // Zeroed before the other checks, so a refused call also leaves an empty map. Extents from an
    // earlier call are not freed here; the caller must release them first.
    if (map != nullptr) std::memset(map, 0, sizeof(*map));
    if (tessarine::MainThread::isCurrent()) return EDEADLK;
    // The signed cast also refuses lengths of 2^63 and above, which turn negative.
    if (map == nullptr || source == nullptr || source->read == nullptr || static_cast<int64_t>(source->length) < 512) {
        return EINVAL;
    }
    return buildLegacyMap(source, map);
}

void tvm_tvc_free_map_release(TVMTVCFreeMap* map) {
    if (map == nullptr) return;
    if (map->extents != nullptr) {
        // The wipe needs the count, so it must run before the structure is cleared. After the
        // clearing, a second release finds a null array and frees nothing.
        secure_wipe(map->extents, map->count * sizeof(TVMTVCFreeExtent));
        std::free(map->extents);
    }
    std::memset(map, 0, sizeof(*map));
}

}  // extern "C"
