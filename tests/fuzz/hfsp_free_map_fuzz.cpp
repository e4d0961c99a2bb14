// HFS+ and HFSX images, bare or inside an HFS wrapper, through the
// free-space map's entry point (read through free_map_source.h): the header
// and wrapper checks, the allocation file's extents and overflow records in
// the extents B-tree, the bitmap scan and the metadata cross-check. The
// first input byte, when nonzero, cancels the scan after that many read
// requests, so that every way out of a scan runs and leaves nothing behind.
#include <cstddef>
#include <cstdint>

#include "engine/interface/c/tvm_tvc.h"
#include "tests/fuzz/free_map_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    SparseImageVolume volume(data + 1, size - 1);
    FreeMapFuzzImage image{&volume, volume.getSectorCount() * SparseImageVolume::kSector};
    image.cancelAfter = data[0];
    const TVMTVCFreeMapSource source{&image, image.length, freeMapFuzzRead, freeMapFuzzCancel};
    TVMTVCFreeMap map{};
    freeMapFuzzCheck(tvm_tvc_filesystem_free_map(&source, &map), map, image.length);
    tvm_tvc_free_map_release(&map);
    return 0;
}
