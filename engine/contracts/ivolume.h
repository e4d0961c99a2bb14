#pragma once

#include <cstdint>

// One entry of the sector read cache that the volume file-system drivers keep
// on a volume. Drivers allocate the entry array with calloc and each buffer
// (sectorCount × unitSize bytes) with malloc; the volume frees them.
struct iVolumeCacheEntry {
    uint64_t startSector;
    uint64_t sectorCount;
    uint8_t* buffer;
    uint64_t lastUse;
    uint32_t priority;
};

// A volume of 512-byte sectors. Results are 0 on success, non-zero on failure.
class iVolume {
public:
    virtual int readSectors(uint64_t startSector, void* buffer, uint64_t count) = 0;
    virtual int writeSectors(uint64_t startSector, const void* buffer, uint64_t count) = 0;
    virtual int flush() = 0;
    // Wipes and frees the read cache.
    virtual ~iVolume();
    virtual uint64_t getSectorCount() = 0;
    virtual uint32_t getSectorSize() = 0;
    // A read that may run without its caller's locks, beside their calls:
    // a volume whose reads share no state does it (0); the default refuses
    // (non-zero), and the caller reads under its locks.
    virtual int readSectorsUnlocked(uint64_t startSector, void* buffer, uint64_t count) const;
    // Asks for the sectors to be fetched ahead of the reads that will want
    // them (a folder a listing met, say); a hint, which the default ignores.
    virtual void adviseSectors(uint64_t startSector, uint64_t count);

    uint8_t readOnly = 0;
    uint32_t readCachePriority = 0;
    struct ReadCache {
        uint32_t count = 0;
        iVolumeCacheEntry* entries = nullptr;
        uint32_t unitSize = 0;
    } readCache;

protected:
    iVolume() = default;
    iVolume(const iVolume&) = delete;
    iVolume& operator=(const iVolume&) = delete;
};
