/*
 * Reads and writes single clusters through the optional cache and keeps the table entries that
 * link clusters into chains. A read tries the cache first, then the file, and leaves a non-empty
 * image in the cache for the next read. A write marks the archive as modified, then either waits
 * in the cache or goes to the file together with the changed blocks waiting there. Chains grow
 * through allocateCluster and appendCluster and are given back by freeClusterChain, all working on
 * the same archive table.
 */
#include <algorithm>

#include "engine/archive/archive_storage.h"
#include "engine/archive/cot.h"
#include "engine/archive/data_blocks.h"
#include "engine/archive/tva_result.h"
#include "engine/crypto/base/engine_log.h"

int cTVArchiveStorage::readArchiveCluster(cClusterBlock& block, uint32_t kind) {
    if (cache && cache->ReadFromCache(block) == TVA_OK) return TVA_OK;
    if (int rc = readCluster(archive, block)) return rc;
    if (cache && block.data.length() > 0) return cache->writeToCache(block, kind);
    return TVA_OK;
}

// The image is borrowed: it points into a cache slot or into scratch, so use it before that slot
// is refilled or emptied or scratch changes.
int cTVArchiveStorage::viewFileDataCluster(uint32_t cluster, cClusterBlock& scratch, const cSecureBytes** image) {
    // A long read takes a few pieces of every cluster: copying the whole
    // image out of the cache for each would cost more than the pieces.
    if (cache)
        if (const cCacheUnit* slot = cache->findCachedCluster(cluster)) {
            *image = &slot->data;
            return TVA_OK;
        }
    scratch.number = cluster;
    if (int rc = readArchiveCluster(scratch, tvaCacheFileData)) return rc;
    *image = &scratch.data;
    return TVA_OK;
}

int cTVArchiveStorage::writeClusterBlock(cClusterBlock& block, uint32_t kind, bool force) {
    if (archive.readOnly) return ENGINE_ERROR(TVA_READ_ONLY);
    archive.modified = true;
    block.pendingWrite = true;
    if (block.data.length() == 0) {
        if (!ensureClusterTableSize(block.number)) return ENGINE_ERROR(TVA_NO_FREE_CLUSTER);
        // Offset and length are cleared but next stays, so the chain still runs through a cluster
        // without data.
        archive.table[block.number].offset = 0;
        archive.table[block.number].length = 0;
        if (cache) cache->removeFromCache(block.number);
        block.pendingWrite = false;
        return TVA_OK;
    }
    if (kind != tvaCacheStoreNow && cache) {
        if (int rc = cache->writeToCache(block, kind)) return rc;
        if (!force && deferredWrites) return TVA_OK;
        // Filling a slot moves the pending mark from the block to the slot, so it is set again for
        // the path below that hands the block itself to flushAll.
        block.pendingWrite = true;
    }
    if (cache) {
        // The table stored with this block holds every change made so far, so
        // the changed blocks waiting in the cache go with it: a record left
        // waiting could name clusters that the stored table already frees.
        cCacheUnit* slot = cache->findCachedCluster(block.number);
        int rc;
        if (slot && slot->pendingWrite && kind != tvaCacheStoreNow) {
            rc = cache->flushAll(nullptr, 0);
        } else {
            if (slot) cache->removeFromCache(block.number);
            rc = cache->flushAll(&block, kind);
        }
        archive.modified = true;  // the close still ends as for a changed archive
        return rc;
    }
    cClusterBlock* list[] = {&block};
    return writeClusterListToFileTail(archive, list, 1, nullptr);
}

int cTVArchiveStorage::flushDirectoryBlock(cDirectoryBlock& block) {
    if (!block.purgeDeleted()) return TVA_OK;
    return writeClusterBlock(block, tvaCacheDirectory, false);
}

bool cTVArchiveStorage::ensureClusterTableSize(uint32_t cluster) {
    if (cluster >= 0xFFFFFFFE) return false;
    if (cluster < archive.table.size()) return true;
    return growCOTTable(archive.table, cluster);
}

// Prefers the cluster right after the given one, else takes the lowest free number from 1 up,
// growing the table as needed. With after = 7, cluster 8 is taken if free; if 8 is in use and 3 is
// the lowest free one, the result is 3. kLast means that the table could not grow.
uint32_t cTVArchiveStorage::allocateCluster(uint32_t after) {
    uint32_t chosen = COTEntry::kLast;
    if (after != COTEntry::kLast && after + 1 < 0xFFFFFFFE && ensureClusterTableSize(after + 1) &&
        !archive.table[after + 1].inUse())
        chosen = after + 1;
    for (uint32_t c = 1; chosen == COTEntry::kLast; ++c) {
        if (!ensureClusterTableSize(c)) return COTEntry::kLast;
        if (!archive.table[c].inUse()) chosen = c;
    }
    archive.table[chosen] = COTEntry{COTEntry::kLast, 0, 0};
    return chosen;
}

uint32_t cTVArchiveStorage::appendCluster(uint32_t last) {
    uint32_t next = allocateCluster(last);
    // The link is set after the allocation, which may have grown the table. A last outside the
    // table links nothing, and the new cluster starts a chain of its own.
    if (next != COTEntry::kLast && last < archive.table.size()) archive.table[last].next = next;
    return next;
}

bool cTVArchiveStorage::freeClusterChain(uint32_t first) {
    uint64_t steps = 0;
    for (uint32_t c = first; c != 0 && c != COTEntry::kLast;) {
        // The step count ends a walk that takes more steps than the table has entries. Entries
        // cleared before a failure stay cleared.
        if (c >= archive.table.size() || ++steps > archive.table.size()) {
            engine_print_error(static_cast<int>(c), __FILE__, __LINE__, "freeClusterChain");
            return false;
        }
        uint32_t next = archive.table[c].next;
        archive.table[c] = COTEntry{};
        if (cache) cache->removeFromCache(c);
        c = next;
    }
    return true;
}

// The end is relative to the data area, not to the file: used entries at 0 with 100 bytes and at
// 300 with 50 bytes give 350, whatever hole lies between them.
uint64_t cTVArchiveStorage::updateDataEnd() {
    uint64_t end = 0;
    for (const COTEntry& entry : archive.table)
        if (entry.inUse()) end = std::max(end, entry.offset + entry.length);
    archive.dataEnd = end;
    return end;
}

uint32_t cTVArchiveStorage::getNextCluster(uint32_t cluster) const {
    return cluster < archive.table.size() ? archive.table[cluster].next : COTEntry::kLast;
}
