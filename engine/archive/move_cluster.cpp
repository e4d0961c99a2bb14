#include <algorithm>
#include <new>
#include <vector>

#include "engine/archive/compact.h"
#include "engine/archive/cot.h"
#include "engine/archive/signature_io.h"
#include "engine/archive/tva_archive.h"
#include "engine/archive/tva_result.h"
#include "engine/crypto/base/engine_log.h"

namespace {

uint64_t roundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

bool writeAt(cTVArchive& archive, const std::vector<uint8_t>& bytes, uint64_t position) {
    return archive.channel->writeBytesAt(bytes.data(), bytes.size(), archive.signature.dataStart() + position) ==
           static_cast<int64_t>(bytes.size());
}

}  // namespace

int moveCluster(cTVArchive& archive, uint32_t cluster, uint64_t* target, bool safeMove) {
    if (cluster >= archive.table.size() || !archive.table[cluster].inUse() || archive.table[cluster].length == 0)
        return ENGINE_ERROR(TVA_DIRECTORY_UNREADABLE);
    if (int rc = settleArchiveFile(archive)) return rc;
    const uint64_t t = *target;
    const uint64_t o = archive.table[cluster].offset;
    const uint32_t n = archive.table[cluster].length;
    const EYE_CATCH_BLOCK& s = archive.signature;
    const uint64_t dataSize = s.dataSize();
    const uint64_t fileEnd = dataSize + s.cotSize() + static_cast<uint64_t>(archive.extendedKeyBlock.length());
    try {
        std::vector<uint8_t> block(n);
        if (archive.channel->readBytesAt(block.data(), n, s.dataStart() + o) != static_cast<int64_t>(n))
            return ENGINE_ERROR(TVA_DIRECTORY_UNREADABLE);

        // The table after the move, stored where it cannot cover the block.
        uint64_t b = t + n <= dataSize || t >= dataSize + s.cotSize() ? dataSize : dataSize + n;
        COTTable moved = archive.table;
        moved[cluster].offset = t;
        std::vector<uint8_t> package;
        uint64_t signatureAt = 0;
        if (int rc = prepareCOTBufferWithSig(archive, moved, package, b, &signatureAt)) return rc;

        archive.updateBroken = true;
        if (safeMove) {
            // Behind everything: a package of the state before the move (the
            // block still at its old place, or at a copy here when its new
            // place covers the old one). Until the head is rewritten the file
            // ends in this package's signature.
            uint64_t scratch = roundUp(std::max(b + package.size(), fileEnd), archive.signature.blockSize());
            std::vector<uint8_t> before;
            if (t < o + n && o < t + n) {
                COTTable copied = archive.table;
                copied[cluster].offset = scratch;
                before = block;
                if (int rc = prepareCOTBufferWithSig(archive, copied, before, scratch + n, nullptr)) return rc;
            } else if (int rc = prepareCOTBufferWithSig(archive, archive.table, before, scratch, nullptr)) {
                return rc;
            }
            if (!writeAt(archive, before, scratch) || archive.channel->sync() != 0) return ENGINE_ERROR(TVA_WRITE);
        }
        if (!writeAt(archive, block, t)) return ENGINE_ERROR(TVA_WRITE);
        if (!writeAt(archive, package, b) || archive.channel->sync() != 0) return ENGINE_ERROR(TVA_WRITE);
        EYE_CATCH_BLOCK signature;
        std::copy_n(package.data() + signatureAt, EYE_CATCH_BLOCK::kSize, signature.bytes);
        if (int rc = writeSig(archive, &signature)) return rc;
        archive.table = std::move(moved);
    } catch (const std::bad_alloc&) {
        return ENGINE_ERROR(TVA_NO_MEMORY);
    }
    archive.updateBroken = false;
    archive.modified = true;
    *target = t + n;
    return TVA_OK;
}
