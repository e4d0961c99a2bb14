// The NTFS inspection a probe runs before it offers a volume for writing: the
// read-only mount within the read-only volume's limits, the journal check and
// what the record says, over the same sparse images as the NTFS target, read
// through the host's read callback.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/interface/c/tvm_tvc.h"
#include "engine/interface/ntfs/ntfs_inspection.h"
#include "tests/fuzz/sparse_image.h"

namespace {

// Byte reads over the image's sectors, as a host's file reads.
int32_t readImage(void* context, uint64_t offset, void* buffer, size_t count, size_t* delivered) {
    auto& volume = *static_cast<SparseImageVolume*>(context);
    constexpr uint64_t sector = SparseImageVolume::kSector;
    const uint64_t length = volume.getSectorCount() * sector;
    *delivered = 0;
    if (offset >= length) return 0;
    count = size_t(std::min<uint64_t>(count, length - offset));
    std::vector<uint8_t> bytes(sector);
    auto* out = static_cast<uint8_t*>(buffer);
    while (*delivered < count) {
        const uint64_t at = offset + *delivered;
        if (volume.readSectors(at / sector, bytes.data(), 1) != 0) return 5;
        const size_t n = size_t(std::min<uint64_t>(sector - at % sector, count - *delivered));
        std::memcpy(out + *delivered, bytes.data() + at % sector, n);
        *delivered += n;
    }
    return 0;
}

int32_t unchanged(void*) { return 0; }

}  // namespace

// libntfs-3g is built without frame pointers (see the NTFS target).
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SparseImageVolume volume(data, size);
    volume.readOnly = 1;
    TVMTVCReadOnlyIO source{};
    source.context = &volume;
    source.length = volume.getSectorCount() * SparseImageVolume::kSector;
    source.read = readImage;
    source.verify = unchanged;
    TVMNTFSInspection record{};
    tessarine::ntfs::inspectNTFSVolume(&source, &record);
    return 0;
}
