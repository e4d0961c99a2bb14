#pragma once

#include "engine/creation/freemap/legacy_volume.h"

#ifdef __cplusplus
extern "C" {
#endif

// 0, 45 for a boot sector this reader does not take, or the code recorded.
int32_t tvm_legacy_exfat_init_volume(tvm_legacy_volume* volume);
tvm_legacy_extent* exfat_parse_bitmap(tvm_legacy_volume* volume);

#ifdef __cplusplus
}
#endif
