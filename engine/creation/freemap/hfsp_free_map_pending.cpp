#include <cerrno>

#include "engine/creation/freemap/hfsp_free_map.h"

// Stands in until the HFS+ reader lands.
extern "C" int32_t tvm_legacy_hfsp_init_volume(tvm_legacy_volume*) { return ENOTSUP; }
