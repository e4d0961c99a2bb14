#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "engine/contracts/ivolume.h"

// A disk image of 512-byte sectors in a compact form the fuzzer mutates well
// (file-system images are mostly zeros). Little-endian:
//   u32 sector count
//   runs: u32 first sector, u16 sector count, u8 kind, then
//         kind 0: the sectors' bytes (a short last run reads as zeros behind its end),
//         kind 2: a u16 that starts a count of little-endian u16 values over the
//                 run (tables such as the NTFS upcase table are mostly one),
//         other kinds: one byte that fills every sector of the run.
// Sectors no run names read as zeros; a later run wins over an earlier one.
// make_seeds.py writes this form. Writes, when allowed, stay in memory.
class SparseImageVolume : public iVolume {
public:
    static constexpr uint32_t kSector = 512;
    // 128 MiB: file systems scan tables in proportion to the device's size
    // (a free-space count reads a FAT as large as the device holds), which
    // must stay quick here; FAT32 needs at least 33 MiB.
    static constexpr uint64_t kMaxSectors = uint64_t{1} << 18;

    SparseImageVolume(const uint8_t* data, size_t size) {
        size_t at = 0;
        sectors_ = read(data, size, &at, 4);
        if (sectors_ > kMaxSectors) sectors_ = kMaxSectors;
        while (at + 7 <= size) {
            Run run;
            run.first = read(data, size, &at, 4);
            run.count = read(data, size, &at, 2);
            run.kind = static_cast<uint8_t>(read(data, size, &at, 1));
            if (run.kind == kLiteral) {
                run.bytes = data + at;
                run.available = size - at < run.count * size_t{kSector} ? size - at : run.count * size_t{kSector};
                at += run.available;
            } else {
                run.value = static_cast<uint16_t>(read(data, size, &at, run.kind == kCount ? 2 : 1));
            }
            runs_.push_back(run);
        }
    }

    int readSectors(uint64_t start, void* buffer, uint64_t count) override {
        if (start > sectors_ || count > sectors_ - start) return 1;
        auto* out = static_cast<uint8_t*>(buffer);
        for (uint64_t i = 0; i < count; ++i) readSector(start + i, out + i * kSector);
        return 0;
    }
    int writeSectors(uint64_t start, const void* buffer, uint64_t count) override {
        if (readOnly || start > sectors_ || count > sectors_ - start) return 1;
        const auto* in = static_cast<const uint8_t*>(buffer);
        for (uint64_t i = 0; i < count; ++i) std::memcpy(written_[start + i].data(), in + i * kSector, kSector);
        return 0;
    }
    int flush() override { return 0; }
    uint64_t getSectorCount() override { return sectors_; }
    uint32_t getSectorSize() override { return kSector; }

private:
    static constexpr uint8_t kLiteral = 0;
    static constexpr uint8_t kCount = 2;

    struct Run {
        uint64_t first = 0;
        uint64_t count = 0;
        uint8_t kind = kLiteral;
        const uint8_t* bytes = nullptr;
        size_t available = 0;
        uint16_t value = 0;  // fill byte or first count value
    };

    static uint64_t read(const uint8_t* data, size_t size, size_t* at, unsigned bytes) {
        uint64_t value = 0;
        for (unsigned i = 0; i < bytes && *at < size; ++i, ++*at) value |= uint64_t{data[*at]} << (8 * i);
        return value;
    }

    void readSector(uint64_t sector, uint8_t* out) const {
        if (auto it = written_.find(sector); it != written_.end()) {
            std::memcpy(out, it->second.data(), kSector);
            return;
        }
        std::memset(out, 0, kSector);
        for (auto run = runs_.rbegin(); run != runs_.rend(); ++run) {
            if (sector < run->first || sector - run->first >= run->count) continue;
            const size_t offset = (sector - run->first) * kSector;
            if (run->kind == kCount) {
                for (size_t i = 0; i < kSector / 2; ++i) {
                    const auto value = static_cast<uint16_t>(run->value + (offset / 2 + i));
                    out[2 * i] = static_cast<uint8_t>(value);
                    out[2 * i + 1] = static_cast<uint8_t>(value >> 8);
                }
                return;
            }
            if (run->kind != kLiteral) {
                std::memset(out, static_cast<uint8_t>(run->value), kSector);
                return;
            }
            if (offset < run->available)
                std::memcpy(out, run->bytes + offset,
                            run->available - offset < kSector ? run->available - offset : kSector);
            return;
        }
    }

    uint64_t sectors_ = 0;
    std::vector<Run> runs_;
    std::map<uint64_t, std::array<uint8_t, kSector>> written_;
};
