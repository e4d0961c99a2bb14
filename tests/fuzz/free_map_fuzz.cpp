// FAT12/16/32 and exFAT images through the free-space map's entry point:
// detection, the readers' scans and the checks every map passes, read
// through free_map_source.h. A map that comes back must keep its invariants.
#include <cstddef>
#include <cstdint>

#include "engine/interface/c/tvm_tvc.h"
#include "tests/fuzz/free_map_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SparseImageVolume volume(data, size);
    FreeMapFuzzImage image{&volume, volume.getSectorCount() * SparseImageVolume::kSector};
    const TVMTVCFreeMapSource source{&image, image.length, freeMapFuzzRead, nullptr};
    TVMTVCFreeMap map{};
    freeMapFuzzCheck(tvm_tvc_filesystem_free_map(&source, &map), map, image.length);
    tvm_tvc_free_map_release(&map);
    return 0;
}
