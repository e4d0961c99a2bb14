/*
 * Packs a cluster table into an encrypted block, and finds and decodes that block again when an
 * archive is opened. On the way out the table is trimmed, deflated, put behind a small header and
 * encrypted; the extended key block and a signature naming its place can follow. On the way in,
 * ReadCOTEx chooses between tail and head signature and leaves its choice in archive.signature,
 * from which ReadCOT takes position and sizes. Encoding a table with entries and decoding one both
 * need a cipher block size other than 0.
 */
#include <cinttypes>
#include <cstring>
#include <new>

#include "engine/archive/archive_helpers.h"
#include "engine/archive/block_crypt.h"
#include "engine/archive/cot.h"
#include "engine/archive/key_block.h"
#include "engine/archive/key_check.h"
#include "engine/archive/signature_io.h"
#include "engine/archive/tva_archive.h"
#include "engine/archive/tva_result.h"
#include "engine/archive/zlib_codec.h"
#include "engine/crypto/base/engine_log.h"

namespace {

// Table size at byte 0, block size at 4, offset of the compressed data at 8; bytes 9 to 11 stay
// zero.
constexpr uint32_t kCotHeaderBytes = 12;

// The most entries a table of a package of fileSize bytes may list. Every
// entry in use but a fresh directory's stores a block of at least one cipher
// block in the file, and a table is never longer than one past its last entry
// in use; free entries left behind by deletions are what the floor is for.
// A damaged or hostile size field beyond this is refused before anything is
// allocated for it (the plain table and its in-memory form stay below
// 64 MiB for any file under 16 MiB).
constexpr uint64_t kCotFloorEntries = uint64_t{1} << 20;
uint64_t largestTableEntries(uint64_t fileSize) {
    // Both limits meet at 16 MiB, where 16,777,216 / 16 gives exactly the 1,048,576 entries of the
    // floor.
    uint64_t perFile = fileSize / COTEntry::kStoredSize;
    return perFile > kCotFloorEntries ? perFile : kCotFloorEntries;
}

}  // namespace

int prepareCOTBuffer(cTVArchive& archive, COTTable& table, std::vector<uint8_t>& block) {
    block.clear();
    if (table.empty()) return TVA_OK;
    uint32_t b = archive.cipherBlockSize();
    if (b == 0) return ENGINE_ERROR(TVA_ENCRYPT);
    size_t count = 1;
    // Free entries are cleared because writeClusterListToFileTail takes a length above 0 for data
    // that stays, in use or not. Walking down, the first entry in use fixes the count: with 5 the
    // highest, 6 entries or 96 bytes are stored.
    for (size_t i = table.size() - 1; i >= 1; --i) {
        if (!table[i].inUse()) {
            table[i] = COTEntry{};
        } else if (count == 1) {
            count = i + 1;
        }
    }
    // The loop stops at 1 because an unsigned index never drops below 0; entry 0 is stored even
    // when free.
    if (!table[0].inUse()) table[0] = COTEntry{};
    table.resize(count);
    if (count * COTEntry::kStoredSize > UINT32_MAX) return ENGINE_ERROR(TVA_NO_MEMORY);
    try {
        std::vector<uint8_t> plain(count * COTEntry::kStoredSize);
        for (size_t i = 0; i < count; ++i) storeCOTEntry(plain.data() + i * COTEntry::kStoredSize, table[i]);
        std::vector<uint8_t> packed;
        if (int rc = archive.tableDeflate.deflate(plain.data(), plain.size(), packed)) return ENGINE_ERROR(rc);
        // The gap in front holds the header and fills the block up to whole cipher blocks. With b
        // = 16, 100 packed bytes give g = 12, 112 in all; 101 give 11, too short for the header,
        // so g becomes 27 and the block 128.
        uint32_t g = b - static_cast<uint32_t>(packed.size() % b);
        while (g < kCotHeaderBytes) g += b;
        block.reserve(g + packed.size());
        block.assign(g, 0);
        block.insert(block.end(), packed.begin(), packed.end());
        store_le32(block.data(), static_cast<uint32_t>(plain.size()));
        store_le32(block.data() + 4, static_cast<uint32_t>(block.size()));
        block[8] = static_cast<uint8_t>(g);
    } catch (const std::bad_alloc&) {
        return ENGINE_ERROR(TVA_NO_MEMORY);
    }
    if (!encryptArchiveBlock(archive, 0, block.data(), block.data(), block.size())) return ENGINE_ERROR(TVA_ENCRYPT);
    return TVA_OK;
}

// Changes a copy of the signature, so archive.signature goes on describing the old state until the
// caller puts the new one in place. The position doubles as the data size, since the table
// directly follows the data.
int prepareCOTBufferWithSig(cTVArchive& archive, COTTable& table, std::vector<uint8_t>& output, uint64_t position,
                            uint64_t* signatureAt) {
    std::vector<uint8_t> block;
    if (int rc = prepareCOTBuffer(archive, table, block)) return rc;
    EYE_CATCH_BLOCK signature = archive.signature;
    signature.setDataSize(position);
    signature.setCotSize(static_cast<uint32_t>(block.size()));
    signature.setSizeField(EYE_CATCH_BLOCK::kSize);
    if (int rc = computeKeyCheck(archive.sessionCipher, signature, false)) return ENGINE_ERROR(rc);
    try {
        output.insert(output.end(), block.begin(), block.end());
        const uint8_t* extended = archive.extendedKeyBlock.data();
        if (archive.extendedKeyBlock.length() > 0)
            output.insert(output.end(), extended, extended + archive.extendedKeyBlock.length());
        if (signatureAt) *signatureAt = output.size();
        output.insert(output.end(), signature.bytes, signature.bytes + EYE_CATCH_BLOCK::kSize);
    } catch (const std::bad_alloc&) {
        return ENGINE_ERROR(TVA_NO_MEMORY);
    }
    return TVA_OK;
}

// Reads and decrypts the first bytes alone to learn the sizes, and checks these before taking
// memory for the rest. archive.table is replaced only once every entry is loaded, so a failure
// leaves the old one.
int ReadCOT(cTVArchive& archive, const uint64_t* tailPosition) {
    uint32_t b = archive.cipherBlockSize();
    if (b == 0) return ENGINE_ERROR(TVA_DECRYPT);
    const EYE_CATCH_BLOCK& signature = archive.signature;
    int64_t fileSize = archive.channel->getSize();
    uint64_t position = signature.dataStart() + signature.dataSize();
    // dataSize is also compared on its own, since a huge value could wrap the sum to a small
    // position that passes.
    if (fileSize < 0 || signature.dataSize() > static_cast<uint64_t>(fileSize) ||
        position > static_cast<uint64_t>(fileSize))
        return ENGINE_ERROR(TVA_READ);
    uint64_t limit = tailPosition ? *tailPosition : static_cast<uint64_t>(fileSize);

    uint32_t h = roundUp(kCotHeaderBytes, b);
    uint8_t head[256];  // h is at most one cipher block of up to 255 bytes
    if (archive.channel->readBytesAt(head, h, position) != static_cast<int64_t>(h)) return ENGINE_ERROR(TVA_READ);
    if (!decryptArchiveBlock(archive, 0, head, head, h)) return ENGINE_ERROR(TVA_DECRYPT);
    uint32_t tableBytes = load_le32(head);
    uint32_t blockBytes = load_le32(head + 4);
    uint32_t g = head[8];
    if (tableBytes % COTEntry::kStoredSize != 0) return ENGINE_ERROR(TVA_BAD_STATE);
    if (tableBytes / COTEntry::kStoredSize > largestTableEntries(static_cast<uint64_t>(fileSize))) {
        ENGINE_LOG_ERROR("Cluster table of %u bytes is more than a file of %" PRId64 " bytes can hold", tableBytes,
                         fileSize);
        return TVA_BAD_STATE;
    }
    if (position + blockBytes > limit) {
        ENGINE_LOG_ERROR("ChannelSize %" PRIu64 ", COTBlockPosition %" PRIu64 ", dataBlock->xSize %u", limit, position,
                         blockBytes);
        return TVA_BAD_STATE;
    }
    // The encoder's gap lies between 12 and b + 11 (27 for b = 16); g below blockBytes leaves at
    // least one compressed byte.
    if (blockBytes % b != 0 || blockBytes < h || g < kCotHeaderBytes || g > b + 11 || g >= blockBytes)
        return ENGINE_ERROR(TVA_BAD_STATE);

    std::vector<uint8_t> block, plain;
    try {
        block.resize(blockBytes);
    } catch (const std::bad_alloc&) {
        return ENGINE_ERROR(TVA_NO_MEMORY);
    }
    if (archive.channel->readBytesAt(block.data(), blockBytes, position) != static_cast<int64_t>(blockBytes))
        return ENGINE_ERROR(TVA_READ);
    if (!decryptArchiveBlock(archive, 0, block.data(), block.data(), blockBytes)) return ENGINE_ERROR(TVA_DECRYPT);
    try {
        plain.reserve(tableBytes);
    } catch (const std::bad_alloc&) {
        return ENGINE_ERROR(TVA_NO_MEMORY);
    }
    if (int rc = UncompressGrowing(plain, tableBytes, block.data() + g, blockBytes - g)) return ENGINE_ERROR(rc);
    // The loop below reads 16 bytes per entry, so a shorter result would send it past the end.
    if (plain.size() != tableBytes) return ENGINE_ERROR(TVA_BAD_STATE);
    try {
        COTTable table(tableBytes / COTEntry::kStoredSize);
        for (size_t i = 0; i < table.size(); ++i) table[i] = loadCOTEntry(plain.data() + i * COTEntry::kStoredSize);
        archive.table = std::move(table);
    } catch (const std::bad_alloc&) {
        return ENGINE_ERROR(TVA_NO_MEMORY);
    }
    return TVA_OK;
}

namespace {

// True when the file still holds, behind the head's table and extended key
// block, the copy of the head signature that its update wrote: the update
// got as far as rewriting the head, so the head describes its whole result.
bool headUpdateCompleted(cTVArchive& archive, const EYE_CATCH_BLOCK& head, uint64_t* copyAt) {
    uint64_t start = head.dataStart() + head.dataSize() + head.cotSize();
    cSecureBytes extended;
    checkAndUpdateKeyBlock(extended, archive.channel, head, 0);
    uint64_t at = start + static_cast<uint64_t>(extended.length());
    uint8_t copy[EYE_CATCH_BLOCK::kSize];
    // A file that ends before a whole copy holds none: no read, so no short-read warning.
    const int64_t size = archive.channel->getSize();
    // The test of at against size comes first, so the unsigned subtraction cannot wrap.
    if (size < 0 || at > static_cast<uint64_t>(size) || static_cast<uint64_t>(size) - at < sizeof copy) return false;
    if (archive.channel->readBytesAt(copy, sizeof copy, at) != static_cast<int64_t>(sizeof copy)) return false;
    if (std::memcmp(copy, head.bytes, 60) != 0) return false;
    *copyAt = at;
    return true;
}

}  // namespace

int ReadCOTEx(cTVArchive& archive) {
    uint64_t tailPosition = 0;
    int result = readSigAtTail(archive.channel, &archive.signature, &tailPosition, nullptr);
    if (result == TVA_OK) {
        EYE_CATCH_BLOCK tail = archive.signature;
        EYE_CATCH_BLOCK head;
        uint64_t headAt = 0, copyAt = 0;
        // A tail signature normally wins, but a SaveCOT stopped after rewriting the head can leave
        // its temporary package at the file's end. The head then differs from the tail and has its
        // own copy behind its table, so the tail is passed over.
        bool headNewer = readSignature(archive.channel, &head, &headAt, true, nullptr) &&
                         std::memcmp(head.bytes, tail.bytes, 60) != 0 && headUpdateCompleted(archive, head, &copyAt);
        if (!headNewer) {
            result = ReadCOT(archive, &tailPosition);
            if (result == TVA_OK) {
                checkAndUpdateKeyBlock(archive.extendedKeyBlock, archive.channel, archive.signature, tailPosition);
                archive.dataEnd = archive.signature.dataSize();
                return TVA_OK;
            }
            ENGINE_LOG_WARNING("Tail signature found, but is not valid!");
        }
    }
    EYE_CATCH_BLOCK tailSignature = archive.signature;
    uint64_t headAt = 0;
    if (!readSignature(archive.channel, &archive.signature, &headAt, true, nullptr)) {
        // With no head to fall back on, the tail's signature is put back and the result so far
        // returned.
        archive.signature = tailSignature;
        return result;
    }
    result = ReadCOT(archive, nullptr);
    if (result == TVA_OK) {
        uint64_t copyAt = 0;
        // After a completed head update the signature copy marks where the key block ends;
        // otherwise 0 is passed.
        uint64_t end = headUpdateCompleted(archive, archive.signature, &copyAt) ? copyAt : 0;
        checkAndUpdateKeyBlock(archive.extendedKeyBlock, archive.channel, archive.signature, end);
    }
    // Set even when ReadCOT failed, so dataEnd matches the signature now in place.
    archive.dataEnd = archive.signature.dataSize();
    return result;
}
