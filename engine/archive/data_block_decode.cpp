/*
 * Turns stored cluster blocks back into contents: the caller's buffer is decrypted in place, then
 * inflated into the block. V1 feeds the cluster number into the decryption, while V2 keeps it in a
 * packed header, so a block can be identified without the table. A failure leaves the block
 * without data.
 */
#include <algorithm>
#include <cstring>

#include "engine/archive/block_crypt.h"
#include "engine/archive/data_blocks.h"
#include "engine/archive/tva_archive.h"
#include "engine/archive/zlib_codec.h"
#include "engine/crypto/base/engine_log.h"
#include "engine/crypto/base/secure_memory.h"

namespace {

// Inflates into the block, sized to the declared length; a failure empties it.
int inflateInto(cClusterBlock& block, uint32_t declared, const uint8_t* stream, uint32_t streamLength) {
    block.data.clear();
    if (declared == 0) return TVA_OK;
    if (!block.data.allocate(static_cast<int32_t>(declared))) return ENGINE_ERROR(TVA_NO_MEMORY);
    // The declared length is the room offered; the block then takes the length really produced.
    uint64_t produced = declared;
    if (int rc = Uncompress(block.data.data(), &produced, stream, streamLength)) {
        block.data.clear();
        return ENGINE_ERROR(rc);
    }
    block.data.resize(static_cast<int32_t>(produced));
    return TVA_OK;
}

}  // namespace

int decryptCluster_V1(const cTVArchive& archive, cClusterBlock& block, uint8_t* raw, uint32_t rawLength) {
    block.data.clear();
    uint32_t b = archive.cipherBlockSize();
    if (rawLength < 8 || !decryptArchiveBlock(archive, block.number, raw, raw, rawLength))
        return ENGINE_ERROR(TVA_DECRYPT);
    uint32_t h = raw[4];
    // The compressed data starts behind the 4-byte length and this byte, so at 5 or later; the
    // encoder goes up to b + 4.
    if (h < 5 || h > b + 5 || h > rawLength) return ENGINE_ERROR(TVA_V1_OFFSET);
    uint32_t declared = load_le32(raw);
    if (declared > kTvaMaxClusterBytes) return ENGINE_ERROR(TVA_BAD_STATE);
    return inflateInto(block, declared, raw + h, rawLength - h);
}

int decryptCluster_V2(const cTVArchive& archive, cClusterBlock& block, uint8_t* raw, uint32_t rawLength, bool verify,
                      uint32_t* next, uint32_t* storedLength) {
    block.data.clear();
    uint32_t b = archive.cipherBlockSize();
    if (b == 0) return ENGINE_ERROR(TVA_DECRYPT);
    // Rounds 31 up to whole cipher blocks (32 for b = 16): a length byte, up to 29 bytes of packed
    // header and the offset byte.
    uint32_t first = std::min((b + 30) / b * b, rawLength);
    if (first < b || first % b != 0) return ENGINE_ERROR(TVA_INCONSISTENT);
    uint8_t head[512];
    if (!decryptArchiveBlock(archive, 0, head, raw, first)) return ENGINE_ERROR(TVA_DECRYPT);

    uint32_t l = head[0];
    uint8_t header[17];
    uint64_t headerLength = sizeof header;
    bool headerRead = l < 32 && l + 2 <= first && Uncompress(header, &headerLength, head + 1, l) == TVA_OK &&
                      headerLength == sizeof header;
    // Index 0 only keeps the read inside the decrypted bytes; headerRead is false in that case.
    uint32_t f = head[l + 1 < first ? l + 1 : 0];
    secure_wipe(head, sizeof head);
    if (!headerRead || f < l + 2) return ENGINE_ERROR(TVA_V2_HEADER);
    uint32_t declared = load_le32(header);
    uint32_t c = load_le32(header + 4);
    uint32_t number = load_le32(header + 8);
    uint64_t s = uint64_t{f} + c;
    if (s % b != 0 || s > rawLength || declared > kTvaMaxClusterBytes) return ENGINE_ERROR(TVA_V2_HEADER);
    if (verify) {
        if (number != block.number || block.number >= archive.table.size() || s != archive.table[block.number].length)
            return ENGINE_ERROR(TVA_V2_HEADER);
    } else {
        // Here the header is the source: it tells the caller the cluster, its successor and its
        // stored length.
        block.number = number;
        if (next) *next = load_le32(header + 12);
        if (storedLength) *storedLength = static_cast<uint32_t>(s);
    }
    // The header was decrypted into head, so raw is still encrypted from its first byte.
    if (!decryptArchiveBlock(archive, 0, raw, raw, s)) return ENGINE_ERROR(TVA_DECRYPT);
    return inflateInto(block, declared, raw + f, c);
}
