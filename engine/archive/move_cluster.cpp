#include <algorithm>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include "engine/archive/archive_helpers.h"
#include "engine/archive/compact.h"
#include "engine/archive/cot.h"
#include "engine/archive/signature_io.h"
#include "engine/archive/tva_archive.h"
#include "engine/archive/tva_result.h"
#include "engine/crypto/base/engine_log.h"

namespace {

bool writeAt(cTVArchive& archive, const uint8_t* bytes, uint64_t length, uint64_t position) {
    return archive.channel->writeBytesAt(bytes, length, archive.signature.dataStart() + position) ==
           static_cast<int64_t>(length);
}

bool overlaps(uint64_t a, uint64_t aLength, uint64_t b, uint64_t bLength) { return a < b + bLength && b < a + aLength; }

}  // namespace

int moveClusters(cTVArchive& archive, const std::vector<cClusterMove>& moves, bool safeMove) {
    if (moves.empty()) return TVA_OK;
    for (const cClusterMove& move : moves)
        if (move.cluster >= archive.table.size() || !archive.table[move.cluster].inUse() ||
            archive.table[move.cluster].length == 0)
            return ENGINE_ERROR(TVA_DIRECTORY_UNREADABLE);
    if (int rc = settleArchiveFile(archive)) return rc;
    const EYE_CATCH_BLOCK& s = archive.signature;
    const uint64_t dataSize = s.dataSize();
    const uint64_t fileEnd = dataSize + s.cotSize() + static_cast<uint64_t>(archive.extendedKeyBlock.length());
    try {
        // Every block is read before any is written: a target may cover the
        // old place of a later block of the same batch. The blocks lie in one
        // buffer in the order of the moves, block i at [heldAt[i], heldAt[i + 1]).
        std::vector<uint64_t> heldAt(moves.size() + 1, 0);
        for (size_t i = 0; i < moves.size(); ++i) heldAt[i + 1] = heldAt[i] + archive.table[moves[i].cluster].length;
        std::vector<uint8_t> held(heldAt.back());
        auto length = [&](size_t i) { return heldAt[i + 1] - heldAt[i]; };
        COTTable moved = archive.table;
        bool pastData = false;
        for (size_t i = 0; i < moves.size(); ++i) {
            const COTEntry& entry = archive.table[moves[i].cluster];
            if (archive.channel->readBytesAt(held.data() + heldAt[i], entry.length, s.dataStart() + entry.offset) !=
                static_cast<int64_t>(entry.length))
                return ENGINE_ERROR(TVA_DIRECTORY_UNREADABLE);
            moved[moves[i].cluster].offset = moves[i].target;
            uint64_t end = moves[i].target + entry.length;
            if (end > dataSize && moves[i].target < dataSize + s.cotSize()) pastData = true;
        }
        // The table after the moves, stored where it cannot cover a block.
        uint64_t b = dataSize;
        if (pastData)
            for (size_t i = 0; i < moves.size(); ++i) b = std::max(b, moves[i].target + length(i));
        std::vector<uint8_t> package;
        uint64_t signatureAt = 0;
        if (int rc = prepareCOTBufferWithSig(archive, moved, package, b, &signatureAt)) return rc;

        archive.updateBroken = true;
        if (safeMove) {
            // Behind everything: a package of the state before the moves, in
            // which a block whose old place some target covers lies at a copy
            // here. Until the head is rewritten the file ends in its signature.
            uint64_t scratch = roundUp(std::max(b + package.size(), fileEnd), archive.signature.blockSize());
            COTTable before = archive.table;
            std::vector<std::pair<uint64_t, uint64_t>> targets;  // [start, end) of every target, merged
            for (size_t i = 0; i < moves.size(); ++i)
                targets.emplace_back(moves[i].target, moves[i].target + length(i));
            std::sort(targets.begin(), targets.end());
            std::vector<std::pair<uint64_t, uint64_t>> merged;
            for (const auto& range : targets)
                if (!merged.empty() && range.first <= merged.back().second)
                    merged.back().second = std::max(merged.back().second, range.second);
                else
                    merged.push_back(range);
            // Covered blocks go to the scratch area in the order of the moves,
            // straight from the batch's buffer, the package of the state before
            // the moves behind them.
            std::vector<bool> covers(moves.size(), false);
            uint64_t copied = 0;
            for (size_t i = 0; i < moves.size(); ++i) {
                const COTEntry& entry = archive.table[moves[i].cluster];
                auto after = std::upper_bound(merged.begin(), merged.end(),
                                              std::pair<uint64_t, uint64_t>{entry.offset, UINT64_MAX});
                bool covered =
                    (after != merged.end() &&
                     overlaps(entry.offset, entry.length, after->first, after->second - after->first)) ||
                    (after != merged.begin() && overlaps(entry.offset, entry.length, std::prev(after)->first,
                                                         std::prev(after)->second - std::prev(after)->first));
                if (!covered) continue;
                covers[i] = true;
                before[moves[i].cluster].offset = scratch + copied;
                copied += entry.length;
            }
            std::vector<uint8_t> beforePackage;
            if (int rc = prepareCOTBufferWithSig(archive, before, beforePackage, scratch + copied, nullptr)) return rc;
            uint64_t at = scratch;
            for (size_t i = 0; i < moves.size();) {
                if (!covers[i]) {
                    ++i;
                    continue;
                }
                size_t j = i;
                while (j < moves.size() && covers[j]) ++j;
                if (!writeAt(archive, held.data() + heldAt[i], heldAt[j] - heldAt[i], at))
                    return ENGINE_ERROR(TVA_WRITE);
                at += heldAt[j] - heldAt[i];
                i = j;
            }
            if (!writeAt(archive, beforePackage.data(), beforePackage.size(), at) || archive.channel->sync() != 0)
                return ENGINE_ERROR(TVA_WRITE);
        }
        for (size_t i = 0; i < moves.size(); ++i)
            if (!writeAt(archive, held.data() + heldAt[i], length(i), moves[i].target)) return ENGINE_ERROR(TVA_WRITE);
        if (!writeAt(archive, package.data(), package.size(), b) || archive.channel->sync() != 0)
            return ENGINE_ERROR(TVA_WRITE);
        EYE_CATCH_BLOCK signature;
        std::copy_n(package.data() + signatureAt, EYE_CATCH_BLOCK::kSize, signature.bytes);
        if (int rc = writeSig(archive, &signature)) return rc;
        archive.table = std::move(moved);
    } catch (const std::bad_alloc&) {
        return ENGINE_ERROR(TVA_NO_MEMORY);
    }
    archive.updateBroken = false;
    archive.modified = true;
    return TVA_OK;
}
