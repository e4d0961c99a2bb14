#include <algorithm>
#include <new>

#include "engine/archive/archive_helpers.h"
#include "engine/archive/cot.h"
#include "engine/archive/data_blocks.h"
#include "engine/archive/signature_io.h"
#include "engine/archive/tva_archive.h"
#include "engine/archive/tva_result.h"
#include "engine/crypto/base/engine_log.h"

namespace {

constexpr uint64_t kBlockRun = 32ull << 20;  // a stored block never crosses a multiple of this

uint64_t packageEnd(const cTVArchive& archive) {
    const EYE_CATCH_BLOCK& s = archive.signature;
    return s.dataStart() + s.dataSize() + s.cotSize() + static_cast<uint64_t>(archive.extendedKeyBlock.length());
}

// Puts the table back as it was unless the update completes.
class TableRestore {
public:
    explicit TableRestore(COTTable& table) : table_(table), saved_(table) {}
    ~TableRestore() {
        if (active_) table_ = std::move(saved_);
    }
    void keep() { active_ = false; }

private:
    COTTable& table_;
    COTTable saved_;
    bool active_ = true;
};

bool writeAll(cTVArchive& archive, const std::vector<uint8_t>& data, uint64_t position) {
    return data.empty() ||
           archive.channel->writeBytesAt(data.data(), data.size(), position) == static_cast<int64_t>(data.size());
}

}  // namespace

// Before an update the file must end exactly behind the head's package. A file
// opened from a tail signature, or with the rest of an interrupted update
// behind it, first gets the head rewritten to the state that was read, so an
// interruption of this update can never fall back to an older head.
int settleArchiveFile(cTVArchive& archive) {
    if (archive.readOnly) return ENGINE_ERROR(TVA_READ_ONLY);
    if (archive.updateBroken) return ENGINE_ERROR(TVA_WRITE);
    int64_t size = archive.channel->getSize();
    if (size >= 0 && static_cast<uint64_t>(size) == packageEnd(archive)) return TVA_OK;
    return writeSig(archive, nullptr);
}

int directWriteCOTBlock(cTVArchive& archive, uint64_t position) {
    std::vector<uint8_t> package;
    if (int rc = prepareCOTBufferWithSig(archive, archive.table, package, position, nullptr)) return rc;
    if (!writeAll(archive, package, archive.signature.dataStart() + position)) return ENGINE_ERROR(TVA_WRITE);
    if (archive.channel->sync() != 0) return ENGINE_ERROR(TVA_WRITE);
    return TVA_OK;
}

int SaveCOT(cTVArchive& archive, uint64_t newDataSize) {
    uint64_t a = newDataSize;
    if (a == 0) {
        for (const COTEntry& entry : archive.table)
            if (entry.inUse() && entry.length > 0) a = std::max(a, entry.offset + entry.length);
        archive.dataEnd = a;
        if (a == archive.signature.dataSize() && !archive.modified) return TVA_OK;
    }
    if (a > archive.signature.dataSize()) return ENGINE_ERROR(TVA_DATA_WOULD_GROW);
    if (int rc = settleArchiveFile(archive)) return rc;
    archive.modified = true;

    std::vector<uint8_t> package;
    uint64_t signatureAt = 0;
    if (int rc = prepareCOTBufferWithSig(archive, archive.table, package, a, &signatureAt)) return rc;
    // The new package may cover blocks and the table that the head still
    // names: a temporary package behind everything carries the new table
    // until the head is rewritten.
    uint64_t oldEnd = packageEnd(archive) - archive.signature.dataStart();
    uint64_t temporary =
        a + package.size() <= oldEnd ? oldEnd : roundUp(a + package.size(), archive.signature.blockSize());
    archive.updateBroken = true;
    if (int rc = directWriteCOTBlock(archive, temporary)) return rc;
    if (!writeAll(archive, package, archive.signature.dataStart() + a) || archive.channel->sync() != 0)
        return ENGINE_ERROR(TVA_WRITE);
    EYE_CATCH_BLOCK signature;
    std::copy_n(package.data() + signatureAt, EYE_CATCH_BLOCK::kSize, signature.bytes);
    if (int rc = writeSig(archive, &signature)) return rc;
    archive.updateBroken = false;
    archive.dataEnd = a;
    return TVA_OK;
}

int storedChainLength(const cTVArchive& archive, uint32_t firstCluster, uint64_t* length) {
    *length = 0;
    uint64_t steps = 0;
    for (uint32_t cluster = firstCluster; cluster != COTEntry::kLast;) {
        if (cluster >= archive.table.size() || !archive.table[cluster].inUse() || ++steps > archive.table.size())
            return ENGINE_ERROR(TVA_BAD_STATE);
        *length += archive.table[cluster].length;
        cluster = archive.table[cluster].next;
    }
    return TVA_OK;
}

int writeClusterListToFileTail(cTVArchive& archive, cClusterBlock* const* changed, uint32_t count,
                               const EncodedBlock* encoded) {
    if (int rc = settleArchiveFile(archive)) return rc;
    uint32_t b = archive.cipherBlockSize();
    if (b == 0) return ENGINE_ERROR(TVA_ENCRYPT);
    struct Placed {
        uint32_t cluster;
        uint64_t inA;  // where its block lies in A
        uint32_t length;
    };
    std::vector<uint8_t> a, bBuffer;
    std::vector<Placed> placed;
    COTTable snapshot;
    try {
        TableRestore restore(archive.table);
        std::vector<uint8_t> isChanged(archive.table.size());
        for (uint32_t i = 0; i < count; ++i)
            if (changed[i]->number < isChanged.size()) isChanged[changed[i]->number] = 1;
        uint64_t end = 0;
        for (size_t i = 0; i < archive.table.size(); ++i) {
            const COTEntry& entry = archive.table[i];
            if (entry.length > 0 && !isChanged[i]) end = std::max(end, entry.offset + entry.length);
        }

        // A: the new blocks behind the last block that stays, then the new table.
        placed.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            cClusterBlock& block = *changed[i];
            if (!growCOTTable(archive.table, block.number)) return ENGINE_ERROR(TVA_NO_MEMORY);
            COTEntry& entry = archive.table[block.number];
            const uint8_t* data = nullptr;
            uint32_t length = 0;
            if (encoded) {
                data = encoded[i].data;
                length = encoded[i].length;
            } else if (block.data.length() > 0) {
                if (int rc = prepareDataBlock(archive, block.number, block.data.data(),
                                              static_cast<uint32_t>(block.data.length()), &data, &length))
                    return rc;
            }
            if (length == 0) {
                entry.offset = 0;
                entry.length = 0;
                continue;
            }
            uint64_t start = end + a.size();
            uint64_t run = (start / kBlockRun + 1) * kBlockRun;
            if (start + length > run) a.resize(a.size() + (run - start));
            entry.offset = end + a.size();
            entry.length = length;
            placed.push_back({block.number, a.size(), length});
            a.insert(a.end(), data, data + length);
        }
        uint64_t newDataSize = end + a.size();
        if (int rc = prepareCOTBufferWithSig(archive, archive.table, a, newDataSize, nullptr)) return rc;

        // B: every new block again behind everything, with the new table
        // pointing at these copies. While A is written over the old blocks and
        // the old table, the file ends in B's signature, which names only
        // blocks below A and inside B: the complete new state.
        uint64_t q = roundUp(std::max(packageEnd(archive) - archive.signature.dataStart(), end + a.size()), b);
        snapshot = archive.table;
        for (const Placed& p : placed) {
            snapshot[p.cluster].offset = q + bBuffer.size();
            bBuffer.insert(bBuffer.end(), a.begin() + static_cast<int64_t>(p.inA),
                           a.begin() + static_cast<int64_t>(p.inA + p.length));
        }
        if (int rc = prepareCOTBufferWithSig(archive, snapshot, bBuffer, q + bBuffer.size(), nullptr)) return rc;

        uint64_t d = archive.signature.dataStart();
        archive.updateBroken = true;
        // B is on the disk before A starts to overwrite the old blocks and
        // table, and A before the head names it.
        if (!writeAll(archive, bBuffer, d + q) || archive.channel->sync() != 0) return ENGINE_ERROR(TVA_SHORT_WRITE);
        if (!writeAll(archive, a, d + end) || archive.channel->sync() != 0) return ENGINE_ERROR(TVA_SHORT_WRITE);

        EYE_CATCH_BLOCK signature;
        std::copy_n(a.end() - EYE_CATCH_BLOCK::kSize, EYE_CATCH_BLOCK::kSize, signature.bytes);
        uint64_t fileEnd = d + end + a.size() - EYE_CATCH_BLOCK::kSize;
        archive.signature.setSizeField(signature.sizeField());
        std::copy_n(signature.bytes, 64, archive.signature.bytes);
        if (int rc = writeSig(archive, nullptr)) return rc == TVA_WRITE ? ENGINE_ERROR(TVA_SHORT_WRITE) : rc;
        if (archive.channel->getSize() != static_cast<int64_t>(fileEnd)) return ENGINE_ERROR(TVA_SHORT_WRITE);
        for (uint32_t i = 0; i < count; ++i) changed[i]->pendingWrite = false;
        archive.updateBroken = false;
        archive.dataEnd = newDataSize;
        restore.keep();
    } catch (const std::bad_alloc&) {
        return ENGINE_ERROR(TVA_NO_MEMORY);
    }
    return TVA_OK;
}
