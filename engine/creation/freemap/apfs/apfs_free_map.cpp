// The free-space map of an APFS container: the blocks its space manager's
// bitmaps mark free, less every block the container's own metadata holds.
// Only the simple single-device, unencrypted, snapshot-free layout of a fresh
// container is accepted; anything else is refused rather than guessed at.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "engine/creation/freemap/apfs/apfs_scan.h"
#include "engine/creation/freemap/apfs/apfs_scan_failure.h"
#include "engine/interface/c/tvm_tvc.h"
#include "platform/thread/main_thread.h"

namespace tessarine::apfs {

namespace {

// Block 0 and the chosen superblock read again: a container that changed
// while it was read gives no map (70).
void checkUnchanged(Scan& scan) {
    const Bytes block0 = scan.reader.readAt(0, kBlockSize);
    if (block0 != scan.block0) failScan(ESTALE);
    const Bytes superblock = scan.reader.readBlocks(scan.superblockAddress, kBlockSize);
    if (superblock != scan.superblock) failScan(ESTALE);
}

BlockRanges scanContainer(const TVMTVCFreeMapSource& source) {
    Scan scan(source);
    readCheckpoint(scan);
    checkVolumes(scan);
    readSpaceManager(scan);
    checkUnchanged(scan);
    return subtractUsed(scan.candidates, mergedUsed(scan.used));
}

int32_t fillMap(const BlockRanges& free, TVMTVCFreeMap* map) {
    const std::vector<BlockRange>& ranges = free.ranges();
    if (ranges.empty()) {
        map->unitSize = kBlockSize;
        return 0;
    }
    auto* extents = static_cast<TVMTVCFreeExtent*>(std::calloc(ranges.size(), sizeof(TVMTVCFreeExtent)));
    if (!extents) return ENOMEM;
    uint64_t total = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
        // Both within the block count, which the image length bounds.
        extents[i] = {ranges[i].first * kBlockSize, ranges[i].count * kBlockSize};
        total += extents[i].length;
    }
    *map = {extents, ranges.size(), total, static_cast<uint32_t>(kBlockSize), 0};
    return 0;
}

}  // namespace

}  // namespace tessarine::apfs

extern "C" int32_t tvm_tvc_apfs_free_map(const TVMTVCFreeMapSource* source, TVMTVCFreeMap* map) {
    using namespace tessarine::apfs;
    if (map) std::memset(map, 0, sizeof *map);
    if (tessarine::MainThread::isCurrent()) return EDEADLK;
    if (!source || !map || !source->read || static_cast<int64_t>(source->length) < static_cast<int64_t>(kBlockSize))
        return EINVAL;
    try {
        return fillMap(scanContainer(*source), map);
    } catch (const ScanFailure& failure) {
        return failure.code;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (const std::exception&) {
        return EIO;
    }
}
