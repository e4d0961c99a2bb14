#include "engine/fsdrivers/common/guid_partition_table.h"

#include <string.h>

#include <cstdlib>

#include "base/memory/secure_wipe.h"
#include "engine/crypto/base/byte_order.h"

namespace {

// Bounds on what a hostile header may ask us to allocate and walk.
constexpr uint32_t kMaxEntryCount = 4096;
constexpr uint32_t kMinEntrySize = 128;
constexpr uint32_t kMaxEntrySize = 4096;
constexpr uint32_t kMaxEntryBytes = 1u << 20;

void wipeAndFree(uint8_t* buffer, uint32_t length) {
    if (!buffer) return;
    secure_wipe(buffer, length);
    std::free(buffer);
}

}  // namespace

uint32_t gpt_crc32(const uint8_t* data, uint32_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

cGUIDPartitionTable::~cGUIDPartitionTable() {
    wipeAndFree(header_, kHeaderSize);
    wipeAndFree(entries_, entriesBytes_);
}

int32_t cGUIDPartitionTable::readBytes(void* buffer, uint32_t length, uint64_t offset) {
    if (sectorSize_ == 0) return -4;
    if (offset % sectorSize_ != 0) return -2;
    const uint64_t first = offset / sectorSize_;
    const uint32_t sectors = static_cast<uint32_t>((uint64_t{length} + sectorSize_ - 1) / sectorSize_);
    if (length % sectorSize_ == 0) {
        return readSectors(buffer, sectors, first) == static_cast<int32_t>(sectors) ? static_cast<int32_t>(length) : -1;
    }
    const uint32_t rounded = sectors * sectorSize_;
    auto* bounce = static_cast<uint8_t*>(std::calloc(1, rounded));
    if (!bounce) return -1;
    const bool ok = readSectors(bounce, sectors, first) == static_cast<int32_t>(sectors);
    if (ok) memcpy(buffer, bounce, length);
    wipeAndFree(bounce, rounded);
    return ok ? static_cast<int32_t>(length) : -1;
}

bool cGUIDPartitionTable::load(const uint8_t* sector, uint64_t volumeSectorCount) {
    if (memcmp(sector, "EFI PART", 8) != 0 || load_le32(sector + 12) != kHeaderSize) return false;
    uint8_t copy[kHeaderSize];
    memcpy(copy, sector, kHeaderSize);
    memset(copy + 16, 0, 4);
    const bool crcMatches = gpt_crc32(copy, kHeaderSize) == load_le32(sector + 16);
    secure_wipe(copy, sizeof copy);
    if (!crcMatches) return false;

    const uint64_t arraySector = load_le64(sector + 72);
    const uint32_t count = load_le32(sector + 80);
    const uint32_t size = load_le32(sector + 84);
    if (count == 0 || count > kMaxEntryCount || size < kMinEntrySize || size > kMaxEntrySize || size % 8 != 0 ||
        uint64_t{count} * size > kMaxEntryBytes || arraySector == 0 || arraySector >= volumeSectorCount) {
        return false;
    }
    header_ = static_cast<uint8_t*>(std::malloc(kHeaderSize));
    entriesBytes_ = count * size;
    entries_ = static_cast<uint8_t*>(std::calloc(1, entriesBytes_));
    if (!header_ || !entries_) return false;
    memcpy(header_, sector, kHeaderSize);
    entryCount_ = count;
    entrySize_ = size;
    nextEntry_ = 0;
    volumeSectorCount_ = volumeSectorCount;
    return readBytes(entries_, entriesBytes_, arraySector * sectorSize_) == static_cast<int32_t>(entriesBytes_);
}

bool cGUIDPartitionTable::nextPartition(uint64_t& firstSector, uint64_t& sectorCount) {
    while (entries_ && nextEntry_ < entryCount_) {
        const uint8_t* entry = entries_ + uint64_t{nextEntry_++} * entrySize_;
        const uint64_t first = load_le64(entry + 32);
        const uint64_t last = load_le64(entry + 40);
        if (first == 0 || last < first || last >= volumeSectorCount_) continue;
        firstSector = first;
        sectorCount = last - first + 1;
        return true;
    }
    return false;
}
