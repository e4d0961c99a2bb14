#pragma once

#include <array>
#include <cstdint>

#include "engine/archive/cluster_block.h"

class cTVArchive;
class iUserQuery;

// A cached cluster image: when it was put in and what it holds.
struct cCacheUnit : cClusterBlock {
    static constexpr uint32_t kEmpty = 0xFFFFFFFF;
    cCacheUnit() { number = kEmpty; }
    uint32_t stamp = 0;
    uint32_t kind = 0;  // 1 file data, 2 directory block
};

// Cache kinds of cluster images.
enum TVACacheKind : uint32_t { tvaCacheStoreNow = 0, tvaCacheFileData = 1, tvaCacheDirectory = 2 };

// The decrypted cluster images of one open archive. Changed images wait here
// until they are written together; when a slot is needed, clean file data
// gives way first, then clean directory blocks, oldest first.
class cClusterCache {
public:
    static constexpr uint32_t kSlots = 50;

    cClusterCache(cTVArchive& archive, iUserQuery* query) : archive_(archive), query_(query) {}
    ~cClusterCache();
    cClusterCache(const cClusterCache&) = delete;
    cClusterCache& operator=(const cClusterCache&) = delete;

    int ReadFromCache(cClusterBlock& block);
    int writeToCache(cClusterBlock& block, uint32_t kind);
    bool removeFromCache(uint32_t cluster);
    int flushAll(cClusterBlock* block, uint32_t kind);
    cCacheUnit* findCachedCluster(uint32_t cluster);

    const cCacheUnit& slot(uint32_t i) const { return slots_[i]; }
    // The sequence counter shared by every cache.
    static uint32_t sequence();
    static void setSequence(uint32_t value);

private:
    cCacheUnit* findFromLast(uint32_t cluster);
    // An empty slot at once, else the clean slot of kind <= maxKind with the
    // smallest stamp; none when there is neither.
    cCacheUnit* chooseSlot(uint32_t maxKind);
    int fill(cCacheUnit& slot, cClusterBlock& block, uint32_t kind);

    cTVArchive& archive_;
    iUserQuery* query_;
    std::array<cCacheUnit, kSlots> slots_;
};
