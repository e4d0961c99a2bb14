#pragma once

#include <cstdint>
#include <string>

#include "engine/contracts/ivolume.h"

namespace ntfs_test {

// A volume of 512-byte sectors over a plain image file, counting the sector
// reads that reach the file.
class ImageVolume : public iVolume {
public:
    explicit ImageVolume(const std::string& path, bool readOnlyMount = false);
    ~ImageVolume() override;

    bool isOpen() const { return fd_ >= 0; }
    int readSectors(uint64_t startSector, void* buffer, uint64_t count) override;
    int writeSectors(uint64_t startSector, const void* buffer, uint64_t count) override;
    int flush() override;
    uint64_t getSectorCount() override { return sectorCount_; }
    uint32_t getSectorSize() override { return kSectorSize; }

    uint64_t sectorReads = 0;             // sectors read from the file
    uint64_t failReadsFrom = UINT64_MAX;  // reads touching sectors at or past this fail with EIO,
    uint64_t failReadsTo = UINT64_MAX;    // and before this

    static constexpr uint32_t kSectorSize = 512;

private:
    int fd_ = -1;
    uint64_t sectorCount_ = 0;
};

}  // namespace ntfs_test
