#include "engine/creation/freemap/fat_free_map.h"

#include <cerrno>
#include <cstring>

namespace {

uint16_t fatLe16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t fatLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

bool fatPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// The entry of cluster number `cluster` in the first FAT.
uint32_t fatEntry(const unsigned char* fat, const tvm_legacy_fat_data& data, uint64_t cluster) {
    switch (data.fatBits) {
        case 12: {
            const uint16_t pair = fatLe16(fat + cluster + cluster / 2);
            return (cluster & 1) != 0 ? pair >> 4 : pair & 0xFFF;
        }
        case 16:
            return fatLe16(fat + cluster * 2);
        default:
            return fatLe32(fat + cluster * 4) & 0x0FFFFFFF;
    }
}

}  // namespace

extern "C" {

int32_t tvm_legacy_fat_init_volume(tvm_legacy_volume* volume) {
    unsigned char boot[512];
    if (tvm_legacy_fs_read_data(volume, boot, 0, sizeof(boot)) != sizeof(boot)) return static_cast<int32_t>(EIO);
    if (boot[510] != 0x55 || boot[511] != 0xAA) return EINVAL;

    const uint32_t bytesPerSector = fatLe16(boot + 11);
    const uint32_t sectorsPerCluster = boot[13];
    const uint32_t reserved = fatLe16(boot + 14);
    const uint32_t fats = boot[16];
    const uint32_t rootEntries = fatLe16(boot + 17);
    const uint32_t fatSize16 = fatLe16(boot + 22);
    const uint32_t fatSize = fatSize16 != 0 ? fatSize16 : fatLe32(boot + 36);
    const uint32_t total16 = fatLe16(boot + 19);
    const uint64_t totalSectors = total16 != 0 ? total16 : fatLe32(boot + 32);
    if (bytesPerSector != 512 && bytesPerSector != 1024 && bytesPerSector != 2048 && bytesPerSector != 4096) {
        return EINVAL;
    }
    if (!fatPowerOfTwo(sectorsPerCluster) || reserved == 0 || fats == 0 || fatSize == 0) return EINVAL;

    const uint64_t rootSectors = (uint64_t{rootEntries} * 32 + bytesPerSector - 1) / bytesPerSector;
    const uint64_t firstDataSector = uint64_t{reserved} + uint64_t{fats} * fatSize + rootSectors;
    if (firstDataSector >= totalSectors) return EINVAL;
    const uint64_t clusters = (totalSectors - firstDataSector) / sectorsPerCluster;
    if (clusters == 0 || clusters > 0xFFFFFF4) return EINVAL;

    const uint32_t bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
    if (bits != 32 && (fatSize16 == 0 || rootEntries == 0)) return EINVAL;
    if (bits == 32 && (fatSize16 != 0 || rootEntries != 0)) return EINVAL;
    const uint64_t fatBytes = uint64_t{bytesPerSector} * fatSize;
    if (fatBytes > 0x7FFFFFFF || fatBytes < (bits * (clusters + 2) + 7) / 8) return EINVAL;

    auto* data = static_cast<tvm_legacy_fat_data*>(tvm_fs_allocate(volume, sizeof(tvm_legacy_fat_data)));
    if (data == nullptr) return static_cast<int32_t>(volume->error);
    std::memcpy(data->bootSector, boot, sizeof(boot));
    data->firstDataSector = firstDataSector;
    data->clusterCount = static_cast<uint32_t>(clusters);
    data->fatBits = bits;
    data->bytesPerSector = bytesPerSector;
    data->reservedSectors = reserved;
    data->fatSectors = fatSize;
    data->totalSectors = totalSectors;

    volume->base = 0;
    volume->unitSize = bytesPerSector * sectorsPerCluster;
    volume->volumeData = data;
    volume->freeExtents = tvm_legacy_fat_get_free_space;
    volume->release = tvm_legacy_fat_free_volume;
    return 0;
}

tvm_legacy_extent* tvm_legacy_fat_get_free_space(tvm_legacy_volume* volume) {
    const auto& data = *static_cast<const tvm_legacy_fat_data*>(volume->volumeData);
    auto* fat = static_cast<unsigned char*>(
        tvm_legacy_fs_get_data(volume, uint64_t{data.reservedSectors} * data.bytesPerSector,
                               static_cast<ssize_t>(uint64_t{data.fatSectors} * data.bytesPerSector)));
    if (fat == nullptr) return nullptr;

    const uint64_t dataStart = data.firstDataSector * data.bytesPerSector;
    tvm_legacy_extent_list list{};
    for (uint64_t i = 0; i < data.clusterCount; ++i) {
        if (i % 4096 == 0 && tvm_fat_check_progress(volume) != 0) break;
        if (fatEntry(fat, data, i + 2) != 0) continue;
        if (tvm_legacy_extent_list_add(volume, &list, dataStart + i * volume->unitSize, volume->unitSize) != 0) break;
    }
    tvm_legacy_fs_put_data(fat);
    if (volume->error != 0) {
        tvm_legacy_fs_put_extent_list(list.head);
        return nullptr;
    }
    return list.head;
}

void tvm_legacy_fat_free_volume(tvm_legacy_volume* volume) {
    tvm_legacy_fs_put_data(volume->volumeData);
    volume->volumeData = nullptr;
}

}  // extern "C"
