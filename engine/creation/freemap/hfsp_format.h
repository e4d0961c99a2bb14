#pragma once

// What the HFS+ reader's files share: big-endian fields, the reader's copy
// of the volume header, and the check of metadata against free extents.

#include <cstdint>

#include "engine/creation/freemap/legacy_volume.h"

namespace tessarine::freemap::hfsp {

inline uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}
inline uint64_t be64(const unsigned char* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }

inline constexpr uint32_t kExtentsFileId = 3;
inline constexpr uint32_t kAllocationFileId = 6;
inline constexpr uint32_t kAllocationForkAt = 112;
inline constexpr uint32_t kExtentsForkAt = 192;

// The volume's volumeData: the header's first 512 bytes and what the scan reads of them.
struct VolumeData {
    unsigned char header[512];
    uint64_t blockSize;
    uint64_t totalBlocks;
    uint64_t freeBlocks;
};

inline const VolumeData& volumeData(const tvm_legacy_volume* volume) {
    return *static_cast<const VolumeData*>(volume->volumeData);
}

// The recorded error, or EIO when a step failed without recording one.
int32_t recordedOr5(tvm_legacy_volume* volume);

// The metadata (allocation file, optional extents file) lies inside the
// volume's usable bytes without overlapping; no free extent (absolute
// offsets, when given) touches it. 0 or a code.
int32_t crossCheck(tvm_legacy_volume* volume, const tvm_legacy_extent* allocation, const tvm_legacy_extent* extents,
                   const tvm_legacy_extent* freeList);

}  // namespace tessarine::freemap::hfsp
