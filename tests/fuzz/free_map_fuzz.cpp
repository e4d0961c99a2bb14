// FAT12/16/32 and exFAT images through the free-space map's entry point:
// detection, the readers' scans and the checks every map passes. The image
// is served through the read callback in pieces of at most a few sectors,
// every fifth request interrupted once, so the core's retry and short-read
// paths run too. A map that comes back must keep its invariants.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/interface/c/tvm_tvc.h"
#include "tests/fuzz/sparse_image.h"

namespace {

struct FuzzImage {
    SparseImageVolume* volume;
    uint64_t length;
    unsigned requests = 0;
};

int32_t fuzzRead(void* context, uint64_t offset, void* buffer, size_t count, size_t* delivered) {
    auto& image = *static_cast<FuzzImage*>(context);
    if (++image.requests % 5 == 0) return EINTR;
    // The core never asks for bytes outside the image.
    if (offset > image.length || count > image.length - offset) __builtin_trap();
    uint8_t sector[SparseImageVolume::kSector];
    const uint64_t first = offset / SparseImageVolume::kSector;
    const size_t skip = offset % SparseImageVolume::kSector;
    const size_t piece = count < 3 * SparseImageVolume::kSector ? count : 3 * SparseImageVolume::kSector;
    size_t done = 0;
    for (uint64_t at = first; done < piece; ++at) {
        if (image.volume->readSectors(at, sector, 1) != 0) return EIO;
        const size_t from = at == first ? skip : 0;
        const size_t take =
            SparseImageVolume::kSector - from < piece - done ? SparseImageVolume::kSector - from : piece - done;
        std::memcpy(static_cast<uint8_t*>(buffer) + done, sector + from, take);
        done += take;
    }
    *delivered = done;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SparseImageVolume volume(data, size);
    FuzzImage image{&volume, volume.getSectorCount() * SparseImageVolume::kSector};
    const TVMTVCFreeMapSource source{&image, image.length, fuzzRead, nullptr};
    TVMTVCFreeMap map{};
    if (tvm_tvc_filesystem_free_map(&source, &map) == 0) {
        uint64_t end = 0, total = 0;
        for (uint64_t i = 0; i < map.count; ++i) {
            const TVMTVCFreeExtent& extent = map.extents[i];
            if (extent.length == 0 || extent.offset < end || extent.length % map.unitSize != 0 ||
                extent.offset + extent.length > image.length)
                __builtin_trap();
            end = extent.offset + extent.length;
            total += extent.length;
        }
        if (total != map.totalBytes) __builtin_trap();
    }
    tvm_tvc_free_map_release(&map);
    return 0;
}
