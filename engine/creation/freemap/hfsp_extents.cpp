// The extents of the allocation and extents files: their forks, the
// overflow records of the extents B-tree, reading a file along its extents,
// and the check of those extents against each other and the free list.

#include <algorithm>
#include <cerrno>

#include "engine/creation/freemap/hfsp_format.h"
#include "engine/creation/freemap/hfsp_free_map.h"

using tessarine::freemap::kMaxExtents;
using tessarine::freemap::hfsp::be32;
using tessarine::freemap::hfsp::be64;
using tessarine::freemap::hfsp::kAllocationFileId;
using tessarine::freemap::hfsp::kExtentsFileId;
using tessarine::freemap::hfsp::kExtentsForkAt;
using tessarine::freemap::hfsp::recordedOr5;
using tessarine::freemap::hfsp::VolumeData;
using tessarine::freemap::hfsp::volumeData;

namespace {

// Eight extent descriptors (start block, block count) appended to a fork's
// list: empty ones only at the end and with start 0, each inside the volume,
// the fork's running block count within its total, at least one block. 0 or 5.
int32_t hfspAppendDescriptors(tvm_legacy_volume* volume, const unsigned char* descriptors, uint64_t forkBlocks,
                              uint64_t& running, tvm_legacy_extent_list& list) {
    const VolumeData& data = volumeData(volume);
    bool emptySeen = false;
    // Comparing with this at the end refuses eight empty descriptors, so a record that is accepted
    // moves the running count forward.
    const uint64_t before = running;
    for (int i = 0; i < 8; ++i) {
        const uint64_t start = be32(descriptors + 8 * i);
        const uint64_t count = be32(descriptors + 8 * i + 4);
        if (count == 0) {
            if (start != 0) return tvm_fs_error(volume, EIO);
            emptySeen = true;
            continue;
        }
        // Needs running to be at most forkBlocks on entry, or the subtraction wraps. In a volume
        // of 1000 blocks, a start of 990 allows at most 10 blocks.
        if (emptySeen || start >= data.totalBlocks || count > data.totalBlocks - start || count > forkBlocks - running)
            return tvm_fs_error(volume, EIO);
        running += count;
        // The list holds bytes, counted from the start of the volume; the descriptors hold blocks.
        if (tvm_legacy_extent_list_add(volume, &list, start * data.blockSize, count * data.blockSize) != 0)
            return static_cast<int32_t>(volume->error);
    }
    return running == before ? tvm_fs_error(volume, EIO) : 0;
}

// The search of the overflow records of one fork: the key they must carry
// next, and the list they extend.
struct HfspOverflowSearch {
    tvm_legacy_volume* volume;
    uint32_t fileId;
    uint8_t forkType;
    uint64_t running;  // blocks found so far, the start block the next record must have
    uint64_t blockTotal;
    tvm_legacy_extent_list* list;
};

// The sign places the key relative to the search, in the same order as the tree's keys. It reads
// the current running count, so the key looked for changes after each accepted record.
int hfspCompareOverflowKey(const unsigned char* key, void* context) {
    const auto& search = *static_cast<const HfspOverflowSearch*>(context);
    const uint32_t fileId = be32(key + 4);
    if (fileId != search.fileId) return fileId < search.fileId ? -1 : 1;
    if (key[2] != search.forkType) return key[2] < search.forkType ? -1 : 1;
    const uint64_t start = be32(key + 8);
    if (start != search.running) return start < search.running ? -1 : 1;
    return 0;
}

int32_t hfspTakeOverflowRecord(const unsigned char* node, uint32_t offset, uint32_t length, void* context) {
    auto& search = *static_cast<HfspOverflowSearch*>(context);
    // 76 bytes are the 12-byte key and eight descriptors of 8 bytes, the part read below.
    if (length < 76) return tvm_fs_error(search.volume, EIO);
    // running is passed by reference, which moves the search on. A record at block 100 holding 50
    // blocks makes 150 the next start to look for.
    return hfspAppendDescriptors(search.volume, node + offset + 12, search.blockTotal, search.running, *search.list);
}

// Small enough to come from the heap's free lists rather than fresh pages
// (whose faults cost more than the reads), large enough for few requests.
constexpr uint64_t kHfspChunkBytes = 64 * 1024;

// Bytes from start up to but not including end, so ranges that merely touch do not overlap.
struct HfspRange {
    uint64_t start;
    uint64_t end;
};

}  // namespace

namespace tessarine::freemap::hfsp {

// Checks that the files' extents keep clear of the reserved areas and of each other, and that no
// free extent covers them. allocation and extents count from the volume's start, while freeList
// offsets include volume->base. The lists are only read; the caller keeps them.
int32_t crossCheck(tvm_legacy_volume* volume, const tvm_legacy_extent* allocation, const tvm_legacy_extent* extents,
                   const tvm_legacy_extent* freeList) {
    const VolumeData& data = volumeData(volume);
    const uint64_t volumeSize = data.blockSize * data.totalBlocks;
    uint64_t count = 0;
    // Counted first to size the array and to stop at an overlong or circular list.
    for (const tvm_legacy_extent* lists[] = {allocation, extents}; const tvm_legacy_extent* node : lists) {
        for (; node != nullptr; node = node->next) {
            if (++count > kMaxExtents) return tvm_fs_error(volume, ENOBUFS);
        }
    }
    if (count == 0) return tvm_fs_error(volume, EIO);
    auto* ranges = static_cast<HfspRange*>(tvm_fs_allocate(volume, count * sizeof(HfspRange)));
    if (ranges == nullptr) return recordedOr5(volume);
    int32_t code = 0;
    uint64_t at = 0;
    // The boot blocks and the header (1536 bytes) and the alternate header (the last 1024) are no file's.
    for (const tvm_legacy_extent* lists[] = {allocation, extents}; const tvm_legacy_extent* node : lists) {
        for (; node != nullptr && code == 0; node = node->next) {
            // Compared by subtraction to avoid overflow. In a volume of 1048576 bytes, an extent
            // must start at 1536 or later and end by 1047552.
            if (node->length == 0 || node->offset < 1536 || node->offset > volumeSize - 1024 ||
                node->length > volumeSize - 1024 - node->offset)
                code = tvm_fs_error(volume, EIO);
            ranges[at++] = {node->offset, node->offset + node->length};
        }
    }
    if (code == 0) {
        // Once sorted by start, comparing neighbours is enough to find an overlap anywhere in the
        // array.
        std::sort(ranges, ranges + count, [](const HfspRange& a, const HfspRange& b) { return a.start < b.start; });
        for (uint64_t i = 1; i < count && code == 0; ++i) {
            if (ranges[i].start < ranges[i - 1].end) code = tvm_fs_error(volume, EIO);
        }
    }
    // Index of the first range that may still reach the current free extent. It never moves back,
    // so the pass is linear but relies on the free list rising by offset.
    uint64_t next = 0;
    for (const tvm_legacy_extent* node = freeList; node != nullptr && code == 0; node = node->next) {
        if (tvm_fat_check_progress(volume) != 0) {
            code = static_cast<int32_t>(volume->error);
            break;
        }
        // This may wrap when the offset lies below the base; the test that follows refuses that
        // case before the value is used.
        const uint64_t start = node->offset - volume->base;
        if (node->offset < volume->base || start < 1536 || start > volumeSize - 1024 ||
            node->length > volumeSize - 1024 - start) {
            code = tvm_fs_error(volume, EIO);
            break;
        }
        const uint64_t end = start + node->length;
        while (next < count && ranges[next].end <= start) ++next;
        // With a file range of 4096..8192, a free extent at 8192 passes and one at 6144 fails.
        if (next < count && ranges[next].start < end) code = tvm_fs_error(volume, EIO);
    }
    tvm_legacy_fs_put_data(ranges);
    return code;
}

}  // namespace tessarine::freemap::hfsp

extern "C" {

// Turns a fork into a list of byte extents that the caller must free. Null means failure, with the
// code recorded in the volume. For the allocation file it may call the overflow search, which
// calls back here for the extents file; that inner call cannot recurse further.
tvm_legacy_extent* tvm_legacy_hfsp_build_extent_list(tvm_legacy_volume* volume, uint32_t fileId, uint8_t forkType,
                                                     const unsigned char* forkData) {
    if ((fileId != kExtentsFileId && fileId != kAllocationFileId) || forkType != 0) {
        tvm_fs_error(volume, ENOTSUP);
        return nullptr;
    }
    const VolumeData& data = volumeData(volume);
    const uint64_t forkBlocks = be32(forkData + 12);
    const uint64_t logicalSize = be64(forkData);
    // The allocation file needs one bit per block, rounded up: 1001 blocks take 126 bytes. The
    // extents file must hold at least the 512 bytes with which reading the tree's header begins.
    const uint64_t smallest = fileId == kAllocationFileId ? (data.totalBlocks + 7) / 8 : 512;
    if (forkBlocks == 0 || forkBlocks > data.totalBlocks || logicalSize < smallest ||
        logicalSize > forkBlocks * data.blockSize) {
        tvm_fs_error(volume, EIO);
        return nullptr;
    }
    tvm_legacy_extent_list list{};
    uint64_t running = 0;
    int32_t code = hfspAppendDescriptors(volume, forkData + 16, forkBlocks, running, list);
    // The fork itself has room for eight extents. Fewer blocks than its total means the rest stand
    // in overflow records.
    if (code == 0 && running < forkBlocks) {
        // The extents file's own overflow would have to be read through itself.
        code = fileId == kExtentsFileId
                   ? tvm_fs_error(volume, ENOTSUP)
                   : tvm_legacy_hfsp_extents_tree(volume, fileId, forkType, static_cast<uint32_t>(running),
                                                  static_cast<uint32_t>(forkBlocks), &list);
    }
    // With one list given, this checks that the file does not overlap itself or the reserved
    // areas.
    if (code == 0) code = tessarine::freemap::hfsp::crossCheck(volume, list.head, nullptr, nullptr);
    if (code != 0) {
        // Extents gathered before the failure are freed here, including those added by the
        // overflow search.
        tvm_legacy_fs_put_extent_list(list.head);
        tvm_fs_error(volume, code);
        return nullptr;
    }
    return list.head;
}

// Extends the list with the fork's overflow records, starting at firstBlock, the number of blocks
// already found. On failure the list may hold some of the new extents, and it stays the caller's
// to free.
int32_t tvm_legacy_hfsp_extents_tree(tvm_legacy_volume* volume, uint32_t fileId, uint8_t forkType, uint32_t firstBlock,
                                     uint32_t blockTotal, tvm_legacy_extent_list* list) {
    const unsigned char* extentsFork = volumeData(volume).header + kExtentsForkAt;
    tvm_legacy_extent* extentsFile = tvm_legacy_hfsp_build_extent_list(volume, kExtentsFileId, 0, extentsFork);
    if (extentsFile == nullptr) return recordedOr5(volume);
    HfspOverflowSearch search{volume, fileId, forkType, firstBlock, blockTotal, list};
    // The tree borrows extentsFile, so the list must outlive the walk and is freed after it.
    const tvm_legacy_hfsp_btree tree{volume, extentsFile, be64(extentsFork)};
    const tvm_legacy_hfsp_btree_callbacks callbacks{hfspCompareOverflowKey, hfspTakeOverflowRecord, &search};
    int32_t code = tvm_legacy_hfsp_iterate_btree(&tree, &callbacks);
    tvm_legacy_fs_put_extent_list(extentsFile);
    // A missing record does not fail the walk itself. If 150 of 200 blocks were found and the next
    // key starts at 160, the walk ends with 0 and this test reports the gap.
    if (code == 0 && search.running != blockTotal) code = tvm_fs_error(volume, EIO);
    return code;
}

// Reads the extents in list order and hands them to the handler piece by piece. The buffer is
// reused, so its bytes are valid only during the call. A nonzero answer stops the reading.
int32_t tvm_legacy_hfsp_iterate_extent_list(tvm_legacy_volume* volume, const tvm_legacy_extent* list,
                                            tvm_legacy_hfsp_chunk_handler handler, void* context) {
    // The buffer need not exceed the largest extent, so a small file takes less than the full
    // chunk size.
    uint64_t largest = 0;
    for (const tvm_legacy_extent* node = list; node != nullptr; node = node->next)
        largest = std::max(largest, node->length);
    // An empty list succeeds without a call to the handler.
    if (largest == 0) return 0;
    const uint64_t chunkSize = std::min(largest, kHfspChunkBytes);
    auto* chunk = static_cast<unsigned char*>(tvm_fs_allocate(volume, chunkSize));
    if (chunk == nullptr) return recordedOr5(volume);
    int32_t code = 0;
    uint64_t position = 0;
    for (const tvm_legacy_extent* node = list; node != nullptr && code == 0; node = node->next) {
        for (uint64_t done = 0; done < node->length && code == 0;) {
            // Pieces do not cross extents. An extent of 200000 bytes comes as three pieces of
            // 65536 and one of 3392.
            const uint64_t piece = std::min(chunkSize, node->length - done);
            if (tvm_legacy_fs_read_data(volume, chunk, node->offset + done, static_cast<ssize_t>(piece)) !=
                static_cast<ssize_t>(piece)) {
                code = recordedOr5(volume);
                break;
            }
            // position counts from the start of the file and runs on across extents, unlike done,
            // which restarts with each.
            code = handler(chunk, piece, position, context);
            done += piece;
            position += piece;
        }
    }
    tvm_legacy_fs_put_data(chunk);
    // A handler that has seen enough stops early with this code, which counts as success.
    return code == TVM_LEGACY_HFSP_ENOUGH_READ ? 0 : code;
}

}  // extern "C"
