/*
 * Supplies the defaults for optional volume calls and releases the sector cache that drivers fill.
 */
#include "engine/contracts/ivolume.h"

#include <cstdlib>

#include "base/memory/secure_wipe.h"

int iVolume::readSectorsUnlocked(uint64_t, void*, uint64_t) const { return 1; }

void iVolume::adviseSectors(uint64_t, uint64_t) {}

iVolume::~iVolume() {
    readOnly = 0;
    if (!readCache.entries) return;
    for (uint32_t i = 0; i < readCache.count; ++i) {
        iVolumeCacheEntry& entry = readCache.entries[i];
        if (!entry.buffer) continue;
        // The wipe length relies on unitSize still being the value the buffers were allocated
        // with.
        secure_wipe(entry.buffer, entry.sectorCount * readCache.unitSize);  // decrypted sectors
        std::free(entry.buffer);
    }
    std::free(readCache.entries);
    readCache.entries = nullptr;
    readCache.count = 0;
}
