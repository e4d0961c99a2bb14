/*
 * Turns the clear bits of an HFS+ or HFSX allocation bitmap into a list of free byte ranges. The
 * header check comes first: it steps into an embedded volume if there is a wrapper, then stores a
 * VolumeData and installs the scan and release functions in the volume. The scan reads that stored
 * data, so it may run only after a successful check. It takes the bitmap in chunks, and a
 * HfspBitmapScan carries an open run from one chunk to the next.
 */
#include "engine/creation/freemap/hfsp_free_map.h"

#include <cerrno>
#include <cstring>

#include "engine/creation/freemap/hfsp_format.h"

using tessarine::freemap::hfsp::be16;
using tessarine::freemap::hfsp::be32;
using tessarine::freemap::hfsp::kAllocationFileId;
using tessarine::freemap::hfsp::kAllocationForkAt;
using tessarine::freemap::hfsp::kExtentsFileId;
using tessarine::freemap::hfsp::kExtentsForkAt;
using tessarine::freemap::hfsp::VolumeData;

namespace {

// Clearing the lowest set bit leaves zero only when one bit was set: 4096 & 4095 is 0, while 6144
// & 6143 is 4096. Zero is ruled out first, since it would pass that test.
bool hfspPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// The HFS wrapper's master directory block (at 1024 of the window): checks
// it, that its bitmap marks the embedded volume used, and enters that
// volume. `mdb` holds the 1024 bytes read at 1024.
int32_t hfspEnterWrapped(tvm_legacy_volume* volume, const unsigned char* mdb) {
    const uint16_t embeddedSignature = be16(mdb + 124);
    if (embeddedSignature != 0x482B && embeddedSignature != 0x4858) return tvm_fs_error(volume, ENOTSUP);
    const uint64_t blockSize = be32(mdb + 20);
    const uint64_t blocks = be16(mdb + 18);
    const uint64_t embedStart = be16(mdb + 126);
    const uint64_t embedCount = be16(mdb + 128);
    const uint64_t firstBlockAt = uint64_t{be16(mdb + 28)} * 512;
    const uint64_t bitmapAt = uint64_t{be16(mdb + 14)} * 512;
    const unsigned attributes = be16(mdb + 10);
    const uint64_t window = tvm_fs_source_length(volume);
    // One bit per block, rounded up: 1001 blocks take 126 bytes. The block count is a 16-bit
    // field, so the buffer stays within 8 KiB.
    const uint64_t bitmapBytes = (blocks + 7) / 8;
    // Software lock and spared blocks: how a wrapper keeps its embedded volume out of its own use.
    const bool sound = hfspPowerOfTwo(blockSize) && blockSize >= 512 && blocks != 0 && embedStart < blocks &&
                       embedCount != 0 && embedCount <= blocks - embedStart && firstBlockAt >= 4 * 512 &&
                       window >= firstBlockAt + 1024 && bitmapAt >= 3 * 512 &&
                       (window - firstBlockAt - 1024) / blockSize >= blocks && bitmapAt < firstBlockAt &&
                       firstBlockAt - bitmapAt >= bitmapBytes && (attributes & 0x8200) == 0x8200;
    if (!sound) return tvm_fs_error(volume, EIO);
    auto* bitmap =
        static_cast<unsigned char*>(tvm_legacy_fs_get_data(volume, bitmapAt, static_cast<ssize_t>(bitmapBytes)));
    if (bitmap == nullptr) return tessarine::freemap::hfsp::recordedOr5(volume);
    int32_t code = 0;
    for (uint64_t n = embedStart; n < embedStart + embedCount && code == 0; ++n) {
        if ((n - embedStart) % 4096 == 0 && tvm_fat_check_progress(volume) != 0)
            code = static_cast<int32_t>(volume->error);
        // Bits run from the top of each byte, so block 10 is mask 0x20 of byte 1. A clear bit
        // would mean that the wrapper counts part of the embedded volume as free, and the volume
        // is refused.
        if (code == 0 && (bitmap[n / 8] & (0x80 >> (n % 8))) == 0) code = tvm_fs_error(volume, EIO);
    }
    tvm_legacy_fs_put_data(bitmap);
    if (code != 0) return code;
    // From here on offsets count from the embedded volume. With the first block at 8192, 4096-byte
    // blocks and a start of 10, the base moves on by 49152 bytes.
    if (tvm_fs_enter_subvolume(volume, firstBlockAt + blockSize * embedStart, blockSize * embedCount) != 0)
        return static_cast<int32_t>(volume->error);
    tessarine::freemap::WipedBytes<2> signature;
    if (tvm_legacy_fs_read_data(volume, signature.bytes, 1024, sizeof(signature.bytes)) != sizeof(signature.bytes))
        return tessarine::freemap::hfsp::recordedOr5(volume);
    // The signature is read through the narrowed window, so a match confirms that the wrapper's
    // extent leads to the volume header it announced.
    if (be16(signature.bytes) != embeddedSignature) return tvm_fs_error(volume, EIO);
    return 0;
}

// The HFS+ or HFSX volume header; 0, 45 for a signature or version not handled, or 5.
int32_t hfspCheckHeader(tvm_legacy_volume* volume, const unsigned char* header) {
    const uint16_t signature = be16(header);
    const uint16_t version = be16(header + 2);
    if (!((signature == 0x482B && version == 4) || (signature == 0x4858 && version == 5)))
        return tvm_fs_error(volume, ENOTSUP);
    const uint64_t blockSize = be32(header + 40);
    const uint64_t totalBlocks = be32(header + 44);
    const uint32_t attributes = be32(header + 4);
    const bool cleanlyUnmounted = (attributes & (1u << 8)) != 0;
    const bool inconsistent = (attributes & (1u << 11 | 1u << 14)) != 0;
    // A power of two below 2^31 is at most 2^30, and a 32-bit block count keeps the product under
    // 2^62, so the 64-bit size cannot overflow before it is compared with the window.
    const bool sound = hfspPowerOfTwo(blockSize) && blockSize >= 512 && blockSize < (uint64_t{1} << 31) &&
                       totalBlocks != 0 && blockSize * totalBlocks >= 2048 &&
                       blockSize * totalBlocks <= tvm_fs_source_length(volume) && cleanlyUnmounted && !inconsistent &&
                       be32(header + 48) <= totalBlocks && std::memcmp(header + 8, "FSK!", 4) != 0;
    return sound ? 0 : tvm_fs_error(volume, EIO);
}

// The state of one bitmap scan: the run of clear bits still open, and the free extents so far.
struct HfspBitmapScan {
    tvm_legacy_volume* volume;
    tvm_legacy_extent_list list;
    uint64_t blockSize;
    uint64_t totalBlocks;
    uint64_t runStart;
    bool runOpen;
    bool finished;
    uint64_t freeBlocks;
};

// Ends the open run before block `end` and appends it as a byte range in image offsets. With
// 4096-byte blocks and base 0, a run from 12 closed at 16 gives offset 49152 and length 16384.
int32_t hfspCloseRun(HfspBitmapScan& scan, uint64_t end) {
    scan.runOpen = false;
    scan.freeBlocks += end - scan.runStart;
    if (tvm_legacy_extent_list_add(scan.volume, &scan.list, scan.runStart * scan.blockSize + scan.volume->base,
                                   (end - scan.runStart) * scan.blockSize) != 0)
        return static_cast<int32_t>(scan.volume->error);
    return 0;
}

void hfspReleaseScan(HfspBitmapScan& scan) {
    tvm_legacy_fs_put_extent_list(scan.list.head);
    scan.list = {};
}

}  // namespace

namespace tessarine::freemap::hfsp {

int32_t recordedOr5(tvm_legacy_volume* volume) {
    return volume->error != 0 ? static_cast<int32_t>(volume->error) : tvm_fs_error(volume, EIO);
}

}  // namespace tessarine::freemap::hfsp

extern "C" {

int32_t tvm_legacy_hfsp_init_volume(tvm_legacy_volume* volume) { return tvm_legacy_hfsp_check_volume_header(volume); }

int32_t tvm_legacy_hfsp_check_volume_header(tvm_legacy_volume* volume) {
    using tessarine::freemap::hfsp::recordedOr5;
    auto* block = static_cast<unsigned char*>(tvm_legacy_fs_get_data(volume, 1024, 1024));
    if (block == nullptr) return recordedOr5(volume);
    int32_t code = 0;
    if (be16(block) == 0x4244) {  // "BD": an HFS wrapper
        code = hfspEnterWrapped(volume, block);
        tvm_legacy_fs_put_data(block);
        if (code != 0) return code;
        // The same offset now lands on the embedded volume's header, because hfspEnterWrapped has
        // moved the base.
        block = static_cast<unsigned char*>(tvm_legacy_fs_get_data(volume, 1024, 1024));
        if (block == nullptr) return recordedOr5(volume);
    }
    code = hfspCheckHeader(volume, block);
    if (code == 0) {
        // Allocated with tvm_fs_allocate so that tvm_legacy_fs_put_data can later wipe and free
        // it. The volume's fields are filled in only once the header has passed and this
        // allocation has succeeded.
        auto* data = static_cast<VolumeData*>(tvm_fs_allocate(volume, sizeof(VolumeData)));
        if (data == nullptr) {
            code = recordedOr5(volume);
        } else {
            std::memcpy(data->header, block, sizeof(data->header));
            data->blockSize = be32(block + 40);
            data->totalBlocks = be32(block + 44);
            data->freeBlocks = be32(block + 48);
            volume->volumeData = data;
            volume->unitSize = static_cast<uint32_t>(data->blockSize);
            volume->freeExtents = tvm_legacy_hfsp_get_free_space;
            volume->release = tvm_legacy_hfsp_free_volume;
        }
    }
    tvm_legacy_fs_put_data(block);
    return code;
}

void tvm_legacy_hfsp_free_volume(tvm_legacy_volume* volume) {
    tvm_legacy_fs_put_data(volume->volumeData);
    volume->volumeData = nullptr;
}

// A clear bit opens a run and the next set bit closes it, even in a later chunk. Chunks must come
// in ascending order, as the position gives the block number and the list expects rising offsets.
int32_t tvm_legacy_hfsp_process_bitmap(const unsigned char* bytes, uint64_t count, uint64_t position, void* context) {
    auto& scan = *static_cast<HfspBitmapScan*>(context);
    for (uint64_t i = 0; i < count && !scan.finished;) {
        // The index moves by 8 only from a multiple of 8, so it meets every multiple of 4096 and
        // no check is jumped over.
        if (i % 4096 == 0 && tvm_fat_check_progress(scan.volume) != 0) return static_cast<int32_t>(scan.volume->error);
        const uint64_t first = (position + i) * 8;
        if (first >= scan.totalBlocks) {
            scan.finished = true;
            break;
        }
        const uint64_t remaining = scan.totalBlocks - first;
        // Whole words, then whole bytes, of used blocks outside a run or free blocks inside one.
        const unsigned char skip = scan.runOpen ? 0x00 : 0xFF;
        // With 65 or more blocks left, all 64 bits of the word belong to real blocks and the last
        // block is left to the bit loop. The all-zero and all-one patterns read the same in either
        // byte order, so no swap is needed.
        if (i % 8 == 0 && count - i >= 8 && remaining >= 65) {
            uint64_t word;
            std::memcpy(&word, bytes + i, sizeof(word));
            if (word == (scan.runOpen ? 0 : ~uint64_t{0})) {
                i += 8;
                continue;
            }
        }
        if (remaining >= 9 && bytes[i] == skip) {
            ++i;
            continue;
        }
        for (unsigned bit = 0; bit < 8; ++bit) {
            const uint64_t block = first + bit;
            // The last byte may hold padding bits. With 20 blocks, byte 2 covers 16 to 23, and the
            // loop stops at 20, closing an open run there.
            if (block >= scan.totalBlocks) {
                if (scan.runOpen && hfspCloseRun(scan, block) != 0) return static_cast<int32_t>(scan.volume->error);
                scan.finished = true;
                break;
            }
            const bool used = (bytes[i] & (0x80 >> bit)) != 0;
            if (!used && !scan.runOpen) {
                scan.runOpen = true;
                scan.runStart = block;
            } else if (used && scan.runOpen && hfspCloseRun(scan, block) != 0) {
                return static_cast<int32_t>(scan.volume->error);
            }
        }
        ++i;
    }
    // Bytes of the allocation file past the last block's bit need not be read.
    return scan.finished ? TVM_LEGACY_HFSP_ENOUGH_READ : 0;
}

// Answers the free extents, which the caller then owns, or null. A full volume also gives null, so
// it is the recorded error that tells the two apart.
tvm_legacy_extent* tvm_legacy_hfsp_get_free_space(tvm_legacy_volume* volume) {
    using tessarine::freemap::hfsp::recordedOr5;
    const VolumeData& data = tessarine::freemap::hfsp::volumeData(volume);
    tvm_legacy_extent* allocation =
        tvm_legacy_hfsp_build_extent_list(volume, kAllocationFileId, 0, data.header + kAllocationForkAt);
    if (allocation == nullptr) {
        recordedOr5(volume);
        return nullptr;
    }
    HfspBitmapScan scan{volume, {}, data.blockSize, data.totalBlocks, 0, false, false, 0};
    int32_t code = tvm_legacy_hfsp_iterate_extent_list(volume, allocation, tvm_legacy_hfsp_process_bitmap, &scan);
    // When the block count is a multiple of 8, no padding bit closes the last run. With 16 blocks
    // and 12 to 15 free, that run is closed here with 16 as its end.
    if (code == 0 && scan.runOpen) code = hfspCloseRun(scan, data.totalBlocks);
    if (code == 0 && scan.freeBlocks != data.freeBlocks) code = tvm_fs_error(volume, EIO);
    tvm_legacy_extent* extentsFile = nullptr;
    const unsigned char* extentsFork = data.header + kExtentsForkAt;
    if (code == 0 && (tessarine::freemap::hfsp::be64(extentsFork) != 0 || be32(extentsFork + 12) != 0)) {
        extentsFile = tvm_legacy_hfsp_build_extent_list(volume, kExtentsFileId, 0, extentsFork);
        if (extentsFile == nullptr) code = recordedOr5(volume);
    }
    if (code == 0) code = tessarine::freemap::hfsp::crossCheck(volume, allocation, extentsFile, scan.list.head);
    tvm_legacy_fs_put_extent_list(allocation);
    tvm_legacy_fs_put_extent_list(extentsFile);
    if (code != 0) {
        hfspReleaseScan(scan);
        // Called after the release so that errno holds the code on return; an error recorded
        // earlier is kept.
        tvm_fs_error(volume, code);
        return nullptr;
    }
    return scan.list.head;
}

}  // extern "C"
