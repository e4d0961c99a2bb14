#pragma once

#include "engine/creation/freemap/legacy_volume.h"

#ifdef __cplusplus
extern "C" {
#endif

// The HFS+ and HFSX reader, also inside an HFS wrapper: 0, or a code.
int32_t tvm_legacy_hfsp_init_volume(tvm_legacy_volume* volume);

#ifdef __cplusplus
}
#endif
