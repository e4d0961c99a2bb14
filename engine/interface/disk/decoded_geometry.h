#pragma once

#include <cstdint>
#include <vector>

#include "engine/container/volume/tv_volume.h"
#include "engine/interface/c/tvm_tvc.h"

struct TVMTVCDisk;

namespace tessarine::bridge {

struct DecodedLayout {
    bool valid = false;
    uint64_t logicalBytes = 0;
    std::vector<uint64_t> extentEnds;
};

// Whether the decoded volume lies inside a source of `sourceBytes` bytes:
// sector-aligned, non-overlapping extents, a hidden part's map block of 4096
// bytes, a main volume whose extents add up to its declared size.
DecodedLayout validateDecodedLayout(const TVVolume& volume, uint64_t sourceBytes);

// Fills `info` and the disk's readable geometry, or {4, 1} with its lines.
TVMTVCResult checkDecodedGeometry(TVMTVCDisk& disk, TVMTVCProbeInfo& info);

}  // namespace tessarine::bridge
