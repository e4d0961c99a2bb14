#include <cerrno>
#include <cstring>

#include "engine/interface/c/tvm_tvc.h"

// Stands in until the APFS reader lands.
extern "C" int32_t tvm_tvc_apfs_free_map(const TVMTVCFreeMapSource*, TVMTVCFreeMap* map) {
    if (map != nullptr) std::memset(map, 0, sizeof(*map));
    return ENOTSUP;
}
