#pragma once

#include <cstdint>

#include "engine/container/header/itv_header.h"
#include "engine/crypto/container/cipher_types.h"

class CipherBase;
class iChannel;
struct CipherKeyContext;

// The decoded state of a volume: where its sectors lie, the channel, and the
// prepared key. All zero is empty. The volume owns its copy of the extent
// list, the physical extent table, the key, the cipher object and its
// transfer buffers; it does not own the channel.
struct TVVolume : TVVolumeInfo {
    iChannel* channel;
    CipherKeyContext* keyHandle;  // none: null (also without encryption)
    uint32_t keyOwned;            // release the key before a new decode
    CipherBase* cipher;
    uint32_t openMode;  // handed to iChannel::open before each transfer

    // Transfer buffers, made once and reused: the pieces one range maps to
    // (one per physical extent), the write scratch of whole sectors, and the
    // extent-map check's boundaries and sorted ranges (checkCapacity each).
    TVExtent* pieces;
    uint8_t* writeScratch;
    uint64_t* checkEnds;
    TVExtent* checkRanges;
    uint64_t checkCapacity;
};

// A write enciphers at most this many bytes at a time into the scratch.
constexpr uint64_t kVolumeWriteChunkBytes = 256 * 1024;

int TVInitVolume(const TVVolumeInfo* info, iChannel* channel, uint32_t openMode, CipherKeyContext* keyHandle,
                 CipherBase* cipher, TVVolume* volume);
// A copy that shares channel and key handle, with its own cipher object and
// extents (keyOwned and openMode stay 0). Throws CipherException 1 when no
// cipher library is registered and 2 when it cannot make an object.
int TVCopyVolume(TVVolume* copy, const TVVolume* source);
// Releases the key through the cipher object, closes the channel, frees
// everything and clears the volume.
void TVReleaseVolume(TVVolume* volume);
// The volume state's release without closing the channel: the cipher object
// goes, the key only when the volume owns it.
void clearHelperContextVolume(TVVolume* volume);
// Zeroes the record and frees its extent list and physical table.
void clearVolumeInfo(TVVolumeInfo* info);
// Frees only the extent list and physical table, before a key generator
// fills the record again.
void clearVolumeInfoExtents(TVVolumeInfo* info);
// Releases a key through a fresh object of the registered library (throws
// CipherException 1 or 2 as TVCopyVolume does).
void releaseTempCipherKey(CipherKeyContext* keyHandle);

// Builds the physical extent table on first use and opens the channel.
bool TVPrepareVolume(TVVolume* volume);
int TVReadVolumeSectors(TVVolume* volume, uint64_t startSector, void* buffer, uint64_t count);
// The same read without the caller's locks, beside other reads: it touches no
// state of the volume but what a locked read made before (the extent table,
// the open channel, the keys) and asks a channel that reads in parallel.
int TVReadVolumeSectorsUnlocked(const TVVolume* volume, uint64_t startSector, void* buffer, uint64_t count);
// Asks the channel to fetch the sectors' stored bytes ahead of their reads;
// nothing before a locked read has built the extent table.
void TVAdviseVolumeSectors(const TVVolume* volume, uint64_t startSector, uint64_t count);
int TVWriteVolumeSectors(TVVolume* volume, uint64_t startSector, const void* buffer, uint64_t count);
// 0, or 18 when the channel cannot be prepared or synced.
int TVFlushVolume(TVVolume* volume);
uint64_t TVGetVolumeSectorCount(const TVVolume* volume);
// The sector value handed to the sector mode for volume sector s.
uint64_t TVSectorValue(const TVVolume* volume, uint64_t sector);

// Checks the volume's extents against a container of containerSize bytes;
// on success the logical size and, per extent, the logical offset where it
// ends (kept in the volume until the next check).
struct TVExtentBoundaries {
    uint64_t logicalSize;
    const uint64_t* ends;
    uint64_t count;
};
bool TVValidateExtentMap(TVVolume* volume, uint64_t containerSize, TVExtentBoundaries* out);
