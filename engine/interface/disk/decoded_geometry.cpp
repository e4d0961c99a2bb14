/*
 * Checks that a decoded volume describes bytes the source really holds, then publishes the
 * readable geometry. checkDecodedGeometry takes the source size from the disk's channel, has
 * validateDecodedLayout build a layout (walking the extent list if there is one) and compares its
 * byte total with the engine's own sector count. The probe info and the disk are written only when
 * layout, count and cipher all pass; otherwise the stage names the first check that failed. The
 * volume must be decoded and the channel set before the call.
 */
#include "engine/interface/disk/decoded_geometry.h"

#include <algorithm>
#include <set>
#include <utility>

#include "engine/interface/c/call_frame.h"
#include "engine/interface/c/open_log.h"
#include "engine/interface/c/open_trace.h"
#include "engine/interface/disk/tvmtvc_disk.h"

namespace tessarine::bridge {
namespace {

constexpr uint64_t kSector = 512;
// For a hidden volume the declared data range is this map block: dataSize must equal it exactly,
// and no extent may start below this offset or touch the block.
constexpr uint64_t kHiddenMapBlock = 4096;
constexpr TVMTVCResult kGeometryRejected{4, 1};

// Zero counts as aligned, so callers test for empty lengths separately.
bool aligned(uint64_t value) { return value % kSector == 0; }

// Adds to `layout` as it goes and may leave it half filled when it answers false;
// validateDecodedLayout resets it then. The extent list must not be null.
bool walkExtents(const TVVolume& volume, uint64_t source, DecodedLayout& layout) {
    const TVExtentList* list = volume.extents;
    // Extents hold at least one sector each and may not overlap, so a 10240-byte source has room
    // for 20 at most. The limit also bounds the walk and its memory.
    if (!list->first || !list->last || list->count < 1 || list->count > source / kSector) return false;
    const bool hidden = volume.hidden != 0;
    // A repeated start offset stops the walk at once, which also catches a list that loops back on
    // itself.
    std::set<uint64_t> offsets;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    const TVExtentNode* node = list->first;
    const TVExtentNode* last = nullptr;
    uint64_t visited = 0;
    for (; node && visited < list->count; last = node, node = node->next, ++visited) {
        uint64_t offset = node->extent.start, length = node->extent.length;
        // The order matters for unsigned values: offset > source is tested before source - offset
        // is formed. With source 10240, offset 9728 and length 1024, 1024 > 512 rejects. The last
        // test keeps the running total within the source, so it cannot overflow.
        if (!offsets.insert(offset).second || length == 0 || offset > source || !aligned(offset) || !aligned(length) ||
            length > source - offset || length > source - layout.logicalBytes)
            return false;
        if (hidden) {
            // The caller has checked that the block fits behind dataOffset, so the sum cannot
            // wrap. With the map at 65536 to 69632, an extent at 61440 of 4096 bytes ends just
            // before it and passes; one of 8192 bytes is rejected.
            uint64_t mapEnd = volume.dataOffset + volume.dataSize;
            if (offset < kHiddenMapBlock || (offset < mapEnd && offset + length > volume.dataOffset)) return false;
        } else if (offset < volume.dataOffset) {
            return false;
        }
        layout.logicalBytes += length;
        // Running totals in list order, not file offsets: lengths 1024 and 512 give 1024 and 1536.
        layout.extentEnds.push_back(layout.logicalBytes);
        ranges.emplace_back(offset, offset + length);
    }
    // Catches a list shorter than its count, and a longer one, whose last visited node is not
    // list->last.
    if (visited != list->count || last != list->last) return false;
    if (!hidden && layout.logicalBytes != volume.dataSize) return false;
    // Once sorted by start, comparing neighbours is enough to find any overlap; ranges that merely
    // touch pass. extentEnds keeps the list order.
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].first < ranges[i - 1].second) return false;
    return true;
}

}  // namespace

// Every rejection answers a default layout: not valid, no bytes, no extents.
DecodedLayout validateDecodedLayout(const TVVolume& volume, uint64_t source) {
    DecodedLayout layout;
    if (source == 0 || !aligned(volume.dataOffset) || volume.dataOffset > source) return layout;
    uint64_t remaining = source - volume.dataOffset;
    if (volume.hidden) {
        if (remaining < kHiddenMapBlock || !volume.extents || volume.dataSize != kHiddenMapBlock) return layout;
    } else {
        if (!aligned(volume.dataSize) || volume.dataSize == 0 || volume.dataSize > remaining) return layout;
        // A main volume may come without a list; it is then one run, so 1048576 bytes give the
        // single end 1048576.
        if (!volume.extents) {
            layout.logicalBytes = volume.dataSize;
            layout.extentEnds = {volume.dataSize};
            layout.valid = true;
            return layout;
        }
    }
    bool walked = walkExtents(volume, source, layout);
    layout.valid = walked && layout.logicalBytes != 0;
    if (!layout.valid) layout = DecodedLayout{};
    return layout;
}

TVMTVCResult checkDecodedGeometry(TVMTVCDisk& disk, TVMTVCProbeInfo& info) {
    const TVVolume& volume = disk.volume;
    uint64_t source = static_cast<uint64_t>(disk.channel->getSize());
    DecodedLayout layout = validateDecodedLayout(volume, source);
    uint64_t sectors = layout.valid ? TVGetVolumeSectorCount(&volume) : 0;
    // A layout of 1048576 bytes needs exactly 2048 sectors from the engine.
    bool countsMatch = layout.valid && sectors == layout.logicalBytes / kSector;
    bool cipherAvailable = volume.cipher != nullptr;
    const OpenTrace& trace = currentOpenTrace();
    auto number = static_cast<unsigned long long>(trace.number);
    // Serves the log line alone; the first comparison keeps the subtraction from wrapping.
    bool withinSource = volume.dataOffset <= source && volume.dataSize <= source - volume.dataOffset;
    openLog(LogLevel::info,
            "schema=2 request=%s trace=%llu stage=decoded_geometry source_bytes=%llu declared_bytes=%llu "
            "offset_aligned=%d declared_range_within_source=%d layout_valid=%d sector_size=%u sector_count=%llu "
            "logical_bytes=%llu sector_count_matches=%d cipher_available=%d",
            trace.request, number, static_cast<unsigned long long>(source),
            static_cast<unsigned long long>(volume.dataSize), aligned(volume.dataOffset), withinSource, layout.valid,
            static_cast<unsigned>(kSector), static_cast<unsigned long long>(sectors),
            static_cast<unsigned long long>(layout.logicalBytes), countsMatch, cipherAvailable);
    if (cipherAvailable && countsMatch) {
        info = TVMTVCProbeInfo{layout.logicalBytes, volume.dataOffset, static_cast<uint32_t>(kSector), volume.cipherId,
                               volume.sectorMode,   volume.hashId,     volume.sectorNumberPlusOne,     0};
        disk.readableSize = layout.logicalBytes;
        disk.extentEnds = std::move(layout.extentEnds);
        return kSuccess;
    }
    // The layout is tested first because an invalid one also makes countsMatch false.
    setOpenStage(!layout.valid  ? "geometry_layout_rejected"
                 : !countsMatch ? "geometry_sector_count"
                                : "geometry_cipher_missing");
    bool mainSizeZero = !volume.hidden && volume.dataSize == 0;
    openLog(LogLevel::error,
            "schema=2 request=%s trace=%llu stage=geometry_validation reason=%s declared_size=%llu "
            "declared_offset=%llu source_length=%llu hidden=%u result_domain=%d result_code=%d",
            trace.request, number, mainSizeZero ? "main_volume_size_zero" : "invalid_decoded_layout",
            static_cast<unsigned long long>(volume.dataSize), static_cast<unsigned long long>(volume.dataOffset),
            static_cast<unsigned long long>(source), volume.hidden, kGeometryRejected.domain, kGeometryRejected.code);
    return kGeometryRejected;
}

}  // namespace tessarine::bridge
