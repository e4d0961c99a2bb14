#pragma once

#include "engine/container/volume/tv_volume.h"
#include "engine/contracts/ivolume.h"

// The container's volume: sectors through the decoded volume state. A volume
// made of one extent at the data area goes straight through; a hidden part or
// a scattered volume is checked against the container's size on every
// transfer and split at its extent boundaries. New volumes are read-only.
class iTVVolume : public iVolume, public TVVolume {
public:
    iTVVolume();
    ~iTVVolume() override;

    int readSectors(uint64_t startSector, void* buffer, uint64_t count) override;
    // A read-only volume of one extent at the data area, over a channel that
    // reads in parallel; others refuse.
    int readSectorsUnlocked(uint64_t startSector, void* buffer, uint64_t count) const override;
    // Passed to the channel for a read-only volume of one extent at the data
    // area; ignored for others.
    void adviseSectors(uint64_t startSector, uint64_t count) override;
    // Refused (1) while the volume is read-only or the container is shorter
    // than its data area.
    int writeSectors(uint64_t startSector, const void* buffer, uint64_t count) override;
    int flush() override;
    uint64_t getSectorCount() override;
    uint32_t getSectorSize() override;

private:
    // Made of the one extent at the data area, with no hidden part.
    bool direct() const;
    // A range of a read-only direct volume, which its calls beside the
    // locked reads may serve.
    bool servesBesideLocks(uint64_t startSector, uint64_t count) const;
    template <typename Transfer>
    int transfer(uint64_t startSector, uint64_t count, Transfer run);
};
