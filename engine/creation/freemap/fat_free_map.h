#pragma once

#include "engine/creation/freemap/legacy_volume.h"

#ifdef __cplusplus
extern "C" {
#endif

// What the FAT reader keeps of the boot sector (the volume's volumeData).
typedef struct tvm_legacy_fat_data {
    unsigned char bootSector[512];
    uint64_t firstDataSector;  // in sectors
    uint32_t clusterCount;
    uint32_t fatBits;
    uint32_t bytesPerSector;
    uint32_t reservedSectors;
    uint32_t fatSectors;
    uint64_t totalSectors;
} tvm_legacy_fat_data;

// 0, or 22 for a boot sector this reader does not take (a read failure is recorded).
int32_t tvm_legacy_fat_init_volume(tvm_legacy_volume* volume);
tvm_legacy_extent* tvm_legacy_fat_get_free_space(tvm_legacy_volume* volume);
void tvm_legacy_fat_free_volume(tvm_legacy_volume* volume);

#ifdef __cplusplus
}
#endif
