/*
 * Builds the encrypted stored block of a cluster in the format that the signature's version
 * selects. The contents are compressed to a fixed offset in the archive's work buffer and the
 * header is placed to end exactly there, so the data never moves. The result lies in that buffer
 * and must be used or copied before the next block is prepared.
 */
#include <cstring>

#include "engine/archive/block_crypt.h"
#include "engine/archive/data_blocks.h"
#include "engine/archive/tva_archive.h"
#include "engine/archive/work_area.h"
#include "engine/archive/zlib_codec.h"
#include "engine/crypto/base/engine_log.h"

namespace {

constexpr uint32_t kV2HeaderBytes = 17;
// With the length byte and the offset byte this makes the 31 bytes that decryptCluster_V2 decrypts
// first.
constexpr uint32_t kV2MaxCompressedHeader = 29;

// Compresses the contents into the work buffer at dataOffset; the area is
// sized for the compressed data and `extra` bytes more.
int compressContents(cTVArchive& archive, uint32_t dataOffset, uint32_t extra, const uint8_t* contents, uint32_t n,
                     uint8_t** area, uint64_t* compressed) {
    // Empty contents get no stored block; writeClusterListToFileTail skips them before coming
    // here.
    if (n == 0 || n > kTvaMaxClusterBytes) return ENGINE_ERROR(TVA_SMALL_BUFFER);
    *area = workArea(archive.workBuffer, uint64_t{n} + n / 1000 + extra);
    if (!*area) return ENGINE_ERROR(TVA_NO_MEMORY);
    *compressed = compressRoom(n);
    if (int rc = Compress(*area + dataOffset, compressed, contents, n)) return ENGINE_ERROR(rc);
    // Makes V1's padding between header and data zero.
    std::memset(*area, 0, dataOffset);
    return TVA_OK;
}

}  // namespace

int prepareDataBlock_V1(cTVArchive& archive, uint32_t cluster, const uint8_t* contents, uint32_t n,
                        const uint8_t** block, uint32_t* blockLength) {
    uint32_t b = archive.cipherBlockSize();
    if (b == 0) return ENGINE_ERROR(TVA_ENCRYPT);
    uint8_t* area = nullptr;
    uint64_t c = 0;
    if (int rc = compressContents(archive, b + 5, b + 17, contents, n, &area, &c)) return rc;
    // Pads to whole cipher blocks with room for the 5 header bytes: with b = 16, c = 100 gives 12,
    // while c = 108 gives 4, raised to 20.
    uint32_t h = b - static_cast<uint32_t>(c % b);
    while (h < 5) h += b;
    uint8_t* start = area + b + 5 - h;
    store_le32(start, n);
    start[4] = static_cast<uint8_t>(h);
    if (!encryptArchiveBlock(archive, cluster, start, start, h + c)) return ENGINE_ERROR(TVA_ENCRYPT);
    *block = start;
    *blockLength = static_cast<uint32_t>(h + c);
    return TVA_OK;
}

int prepareDataBlock_V2(cTVArchive& archive, uint32_t cluster, const uint8_t* contents, uint32_t n,
                        const uint8_t** block, uint32_t* blockLength) {
    uint32_t b = archive.cipherBlockSize();
    if (b == 0) return ENGINE_ERROR(TVA_ENCRYPT);
    uint8_t* area = nullptr;
    uint64_t c = 0;
    if (int rc = compressContents(archive, b + 31, b + 43, contents, n, &area, &c)) return rc;

    uint8_t header[kV2HeaderBytes] = {};
    store_le32(header, n);
    store_le32(header + 4, static_cast<uint32_t>(c));
    store_le32(header + 8, cluster);
    // The chain link is copied from the table, so it must be set there before the block is
    // encoded.
    store_le32(header + 12, cluster < archive.table.size() ? archive.table[cluster].next : 0);
    uint8_t packedHeader[64];
    uint64_t l = kV2MaxCompressedHeader;
    if (Compress(packedHeader, &l, header, sizeof header) != TVA_OK) return ENGINE_ERROR(TVA_INCONSISTENT);

    // With b = 16, c = 100 and l = 20, f starts at 12 and grows to 28, a block of 128 bytes.
    uint32_t f = b - static_cast<uint32_t>(c % b);
    while (f <= l + 1) f += b;
    if (f > b + 31 || f > 255) return ENGINE_ERROR(TVA_INCONSISTENT);
    uint8_t* start = area + b + 31 - f;
    start[0] = static_cast<uint8_t>(l);
    std::memcpy(start + 1, packedHeader, l);
    // The first of these bytes, right behind the packed header, is where the decoder reads f; the
    // loop above leaves room for at least one.
    std::memset(start + 1 + l, static_cast<int>(f), f - l - 1);
    if ((f + c) % b != 0) return ENGINE_ERROR(TVA_SMALL_BUFFER);
    if (!encryptArchiveBlock(archive, 0, start, start, f + c)) return ENGINE_ERROR(TVA_ENCRYPT);
    *block = start;
    *blockLength = static_cast<uint32_t>(f + c);
    return TVA_OK;
}

int prepareDataBlock(cTVArchive& archive, uint32_t cluster, const uint8_t* contents, uint32_t n, const uint8_t** block,
                     uint32_t* blockLength) {
    if (archive.signature.version() == 1) return prepareDataBlock_V1(archive, cluster, contents, n, block, blockLength);
    return prepareDataBlock_V2(archive, cluster, contents, n, block, blockLength);
}
