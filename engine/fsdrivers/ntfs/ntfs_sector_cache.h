#pragma once

#include <cstdint>

#include "engine/contracts/ivolume.h"

// The 20-entry cache of decrypted sectors that the NTFS device keeps on its
// volume. Sector numbers and counts are in the volume's own sectors. Cached
// runs never overlap; every buffer is wiped before it is freed.
constexpr uint32_t kNtfsCacheEntryCount = 20;
// Read-ahead reads this many bytes; longer runs are never cached.
constexpr uint32_t kNtfsReadAheadBytes = 0x40000;

// Reads through the cache (hit, read-ahead, or a direct read that is then
// stored). Returns 0 or the volume's error code.
int ntfs_cache_read(iVolume& volume, uint64_t first, void* buffer, uint64_t count);

// Refreshes entries after sectors were read or written: an entry holding the
// whole range takes the data, entries overlapping it partly are dropped, and
// with a non-zero priority a run nobody holds gets a new entry.
void ntfs_cache_store(iVolume& volume, uint64_t first, const void* data, uint64_t count, uint32_t priority);
