// APFS containers through the free-space map's entry point: the checkpoint,
// the object map and volumes, the space manager's bitmaps, the free queues
// and the stability re-read. Every block served that carries an object
// header of a known type and a non-zero checksum is signed again as it is
// read, so mutations reach past the checksum into the structures (a zeroed
// checksum still fails it). Every seventh request is interrupted once. A map
// that comes back must keep its invariants.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/crypto/base/byte_order.h"
#include "engine/interface/c/tvm_tvc.h"
#include "engine/interface/diskio/apfs_checksum.h"
#include "tests/fuzz/sparse_image.h"

namespace {

constexpr size_t kBlock = 4096;

struct FuzzContainer {
    SparseImageVolume* volume;
    uint64_t length;
    unsigned requests = 0;
};

bool knownObject(const uint8_t* block) {
    switch (load_le16(block + 24)) {
        case 1:
        case 2:
        case 3:
        case 5:
        case 7:
        case 11:
        case 12:
        case 13:
            return load_le64(block) != 0;
        default:
            return false;
    }
}

int32_t fuzzRead(void* context, uint64_t offset, void* buffer, size_t count, size_t* delivered) {
    auto& image = *static_cast<FuzzContainer*>(context);
    if (++image.requests % 7 == 0) return EINTR;
    // The reader never asks for bytes outside the image.
    if (offset > image.length || count > image.length - offset) __builtin_trap();
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t first = offset / SparseImageVolume::kSector;
    const size_t skip = offset % SparseImageVolume::kSector;
    uint8_t sector[SparseImageVolume::kSector];
    size_t done = 0;
    for (uint64_t at = first; done < count; ++at) {
        if (image.volume->readSectors(at, sector, 1) != 0) return EIO;
        const size_t from = at == first ? skip : 0;
        const size_t take =
            SparseImageVolume::kSector - from < count - done ? SparseImageVolume::kSector - from : count - done;
        std::memcpy(out + done, sector + from, take);
        done += take;
    }
    if (offset % kBlock == 0)
        for (size_t at = 0; at + kBlock <= count; at += kBlock)
            if (knownObject(out + at)) store_le64(out + at, tessarine::apfs::fletcher64(out + at + 8, kBlock - 8));
    *delivered = done;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SparseImageVolume volume(data, size);
    FuzzContainer image{&volume, volume.getSectorCount() * SparseImageVolume::kSector};
    const TVMTVCFreeMapSource source{&image, image.length, fuzzRead, nullptr};
    TVMTVCFreeMap map{};
    if (tvm_tvc_filesystem_free_map(&source, &map) == 0) {
        uint64_t end = 0, total = 0;
        for (uint64_t i = 0; i < map.count; ++i) {
            const TVMTVCFreeExtent& extent = map.extents[i];
            if (extent.length == 0 || (i > 0 && extent.offset <= end) || extent.offset % kBlock != 0 ||
                extent.length % kBlock != 0 || extent.offset + extent.length > image.length)
                __builtin_trap();
            end = extent.offset + extent.length;
            total += extent.length;
        }
        if (total != map.totalBytes || map.unitSize != kBlock) __builtin_trap();
    }
    tvm_tvc_free_map_release(&map);
    return 0;
}
