/*
 * Keeps plain cluster images in a fixed set of slots and gathers changed ones until they are
 * written in one list. writeToCache reuses the slot that already holds the cluster, or else picks
 * one through chooseSlot, and flushes when a changed block finds no room. The pending mark travels
 * with the data: fill moves it from the caller's block to the slot, and flushAll collects the
 * slots that carry it. Stamps from one shared counter give the age used both for replacement and
 * for write order.
 */
#include "engine/archive/cluster_cache.h"

#include <algorithm>
#include <vector>

#include "engine/archive/cot.h"
#include "engine/archive/tva_archive.h"
#include "engine/archive/tva_result.h"
#include "engine/contracts/user_query.h"
#include "engine/crypto/base/engine_log.h"

namespace {
uint32_t g_sequence = 0;

bool copyImage(cClusterBlock& to, const cClusterBlock& from) {
    if (from.data.length() == 0) {
        to.data.clear();
        return true;
    }
    if (to.data.assign(from.data.data(), from.data.length())) return true;
    engine_log_line('E', __FILE__, "Copy", __LINE__, "Error '%d'", TVA_NO_MEMORY);
    return false;
}

// A pending change in the slot is lost here without being written, so callers must have stored or
// replaced it first.
void emptySlot(cCacheUnit& slot) {
    slot.data.clear();
    slot.pendingWrite = false;
    slot.number = cCacheUnit::kEmpty;
    slot.stamp = 0;
    slot.kind = 0;
}
}  // namespace

uint32_t cClusterCache::sequence() { return g_sequence; }
void cClusterCache::setSequence(uint32_t value) { g_sequence = value; }

// Nothing is written at destruction: images still pending are logged and dropped, so flushAll has
// to run before the cache goes away.
cClusterCache::~cClusterCache() {
    for (uint32_t i = kSlots; i-- > 0;) {
        if (slots_[i].number != cCacheUnit::kEmpty && slots_[i].pendingWrite)
            engine_log_line('E', __FILE__, "~cClusterCache", __LINE__, "Error '%d'", TVA_READ_ONLY);
        emptySlot(slots_[i]);
    }
}

cCacheUnit* cClusterCache::findFromLast(uint32_t cluster) {
    for (uint32_t i = kSlots; i-- > 0;)
        if (slots_[i].number == cluster) return &slots_[i];
    return nullptr;
}

cCacheUnit* cClusterCache::findCachedCluster(uint32_t cluster) {
    for (cCacheUnit& slot : slots_)
        if (slot.number == cluster) return &slot;
    return nullptr;
}

int cClusterCache::ReadFromCache(cClusterBlock& block) {
    // Empty slots carry kEmpty as their number, so a search for that number would find an empty
    // slot and pass it off as a cached cluster.
    if (block.number == cCacheUnit::kEmpty) return TVA_NOT_CACHED;
    cCacheUnit* slot = findFromLast(block.number);
    if (!slot) return TVA_NOT_CACHED;
    if (!copyImage(block, *slot)) return ENGINE_ERROR(TVA_NO_MEMORY);
    block.pendingWrite = false;
    return TVA_OK;
}

cCacheUnit* cClusterCache::chooseSlot(uint32_t maxKind) {
    cCacheUnit* best = nullptr;
    for (cCacheUnit& slot : slots_) {
        if (slot.number == cCacheUnit::kEmpty) return &slot;
        if (!slot.pendingWrite && slot.kind <= maxKind && (!best || slot.stamp < best->stamp)) best = &slot;
    }
    return best;
}

// If the copy fails, the slot stays empty and the block keeps its pending mark, so the change is
// still with the caller.
int cClusterCache::fill(cCacheUnit& slot, cClusterBlock& block, uint32_t kind) {
    emptySlot(slot);
    if (!copyImage(slot, block)) {
        ENGINE_ERROR(TVA_NO_MEMORY);
        return TVA_NO_MEMORY;
    }
    slot.number = block.number;
    slot.pendingWrite = block.pendingWrite;
    block.pendingWrite = false;
    if (g_sequence == 0xFFFFFFFF) {
        // The counter is about to wrap, and new stamps would look older than the old ones. All
        // slots drop to 0 and counting goes on from 1, which loses the age order among the images
        // cached so far.
        for (cCacheUnit& other : slots_) other.stamp = 0;
        slot.stamp = 0;
        g_sequence = 1;
    } else {
        slot.stamp = g_sequence++;
    }
    slot.kind = kind;
    return TVA_OK;
}

int cClusterCache::writeToCache(cClusterBlock& block, uint32_t kind) {
    if (cCacheUnit* slot = findFromLast(block.number)) return fill(*slot, block, kind);
    cCacheUnit* slot = chooseSlot(tvaCacheFileData);
    // A clean image can be read again from the file, so going without a slot is no error. With all
    // 50 slots pending, a clean image is simply not cached and the result is TVA_OK.
    if (!slot && !block.pendingWrite) {
        if (kind != tvaCacheDirectory) return TVA_OK;
        slot = chooseSlot(tvaCacheDirectory);
        if (!slot) return TVA_OK;
    }
    if (!slot) {
        // The block is written along with the waiting ones, so its change is already stored if no
        // slot turns up afterwards.
        if (int rc = flushAll(&block, kind)) return rc;
        if (kind == tvaCacheStoreNow) return TVA_OK;
        slot = chooseSlot(tvaCacheFileData);
        if (!slot && kind == tvaCacheDirectory) slot = chooseSlot(tvaCacheDirectory);
        if (!slot) return TVA_OK;
    }
    return fill(*slot, block, kind);
}

bool cClusterCache::removeFromCache(uint32_t cluster) {
    cCacheUnit* slot = findFromLast(cluster);
    if (!slot) return false;
    emptySlot(*slot);
    return true;
}

// Writes the pending slots in order of kind, then age, so file data goes ahead of directory
// blocks. A block passed in joins the list as a temporary copy, sorted in by its own kind; with
// tvaCacheStoreNow it goes before both other kinds.
int cClusterCache::flushAll(cClusterBlock* block, uint32_t kind) {
    std::vector<cCacheUnit*> list;
    for (cCacheUnit& slot : slots_)
        if (slot.number != cCacheUnit::kEmpty && slot.pendingWrite) list.push_back(&slot);
    auto before = [](const cCacheUnit* a, const cCacheUnit* b) {
        return a->kind != b->kind ? a->kind < b->kind : a->stamp < b->stamp;
    };
    std::stable_sort(list.begin(), list.end(), before);
    cCacheUnit extra;
    if (block) {
        copyImage(extra, *block);
        extra.number = block->number;
        extra.pendingWrite = block->pendingWrite;
        block->pendingWrite = false;
        // The counter is read but not advanced, as the copy takes no slot. The next stamp puts it
        // behind earlier images of the same kind.
        extra.stamp = g_sequence;
        extra.kind = kind;
        list.insert(std::upper_bound(list.begin(), list.end(), &extra, before), &extra);
    }
    if (!list.empty()) {
        if (query_) {
            query_->reportStepStart("Flush cached clusters");
            query_->reportPercent(0xFFFFFFFF);
        }
        std::vector<cClusterBlock*> blocks(list.begin(), list.end());
        if (int rc =
                writeClusterListToFileTail(archive_, blocks.data(), static_cast<uint32_t>(blocks.size()), nullptr)) {
            // The caller's mark was cleared above; after a failed write it is taken back from the
            // copy.
            if (block) block->pendingWrite = extra.pendingWrite;
            return ENGINE_ERROR(rc);
        }
    }
    archive_.modified = false;
    return TVA_OK;
}
