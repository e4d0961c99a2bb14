#pragma once

#include <chrono>
#include <cstdint>

#include "engine/contracts/ivolume.h"
#include "engine/interface/c/tvm_tvc.h"

namespace tessarine::ntfs {

// The sector volume an NTFS inspection reads through. It refuses every write
// and bounds the whole inspection: per read, in reads, in bytes and in time,
// so a hostile volume cannot make it read the whole source or run for long.
class ReadOnlyVolume final : public iVolume {
public:
    static constexpr uint64_t kMostSectorsPerRead = 16384;
    static constexpr uint64_t kMostReads = 256;
    static constexpr uint64_t kMostBytes = 8 * 1024 * 1024;
    static constexpr std::chrono::seconds kTimeLimit{2};

    ReadOnlyVolume(const TVMTVCReadOnlyIO& source, std::chrono::steady_clock::time_point deadline);

    // 0 on success; 1 with errno set on failure (EFBIG when a limit refused it).
    int readSectors(uint64_t startSector, void* buffer, uint64_t count) override;
    int writeSectors(uint64_t startSector, const void* buffer, uint64_t count) override;
    int flush() override { return 0; }
    uint64_t getSectorCount() override { return source_.length / 512; }
    uint32_t getSectorSize() override { return 512; }

    uint64_t bytesRead() const noexcept { return bytesRead_; }
    uint64_t readsStarted() const noexcept { return readsStarted_; }
    uint64_t writesRefused() const noexcept { return writesRefused_; }
    bool limited() const noexcept { return limited_; }
    int32_t lastReadError() const noexcept { return lastReadError_; }

private:
    bool refusedByLimit(uint64_t startSector, uint64_t count) const;
    int fail(int32_t error);

    TVMTVCReadOnlyIO source_;
    std::chrono::steady_clock::time_point deadline_;
    uint64_t bytesRead_ = 0;
    uint64_t readsStarted_ = 0;
    uint64_t writesRefused_ = 0;
    bool limited_ = false;
    int32_t lastReadError_ = 0;
};

}  // namespace tessarine::ntfs
