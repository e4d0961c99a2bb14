// Partition tables written in front of a formatted volume: an MBR, or a GPT
// with its protective MBR for drives of 2^32 sectors and more.
#include <cstring>

#include "engine/fsdrivers/common/guid_partition_table.h"
#include "engine/fsdrivers/fat/fat_cache.h"
#include "engine/fsdrivers/fat/fat_disk.h"
#include "engine/fsdrivers/fat/fat_format.h"

namespace {

// Below this, the start and the size of a partition both fit the 32-bit fields of an MBR entry.
constexpr uint64_t kMbrPartitionLimit = 1ULL << 32;
constexpr uint32_t kGptEntries = 128;
constexpr uint32_t kGptEntryBytes = 128;
constexpr uint32_t kGptTableSectors = kGptEntries * kGptEntryBytes / kFatSectorSize;
constexpr uint64_t kGptAlign = 2048;

// Pseudo-random bytes for GUIDs from a shift register seeded with the time.
class GuidBytes {
public:
    // A state of zero would stay zero for good and fill the GUIDs with zeros, so it is replaced by
    // 1.
    explicit GuidBytes(uint32_t seed) : state_(seed ? seed : 1) {}
    void fill(uint8_t* out, unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                bool dropped = state_ & 1;
                state_ >>= 1;
                if (dropped) state_ ^= 0xA3000000;
            }
            out[i] = static_cast<uint8_t>(state_);
        }
    }

private:
    uint32_t state_;
};

// Packs head, sector and cylinder into three bytes: the sector, 1 to 63, takes the low six bits of
// the second byte and cylinder bits 8 and 9 its top two; higher cylinder bits are dropped. With 8
// heads, LBA 63 is cylinder 0, head 1, sector 1, stored as 01 01 00.
void putChs(uint8_t* at, uint64_t lba, uint32_t heads) {
    uint64_t cylinder = lba / 63 / heads;
    at[0] = static_cast<uint8_t>(lba / 63 % heads);
    at[1] = static_cast<uint8_t>((cylinder >> 2 & 0xC0) | (lba % 63 + 1));
    at[2] = static_cast<uint8_t>(cylinder);
}

FATRESULT writeMbr(uint8_t drive, uint64_t sectors, const uint64_t* sizes, uint8_t systemType, uint8_t* sector) {
    std::memset(sector, 0, kFatSectorSize);
    uint32_t heads = 8;
    // Doubles the heads until at most 1024 cylinders remain, with 255 heads as the last resort.
    // 2097152 sectors give 4161, 2080 and 1040 cylinders for 8, 16 and 32 heads, then 520 for 64,
    // where it stops.
    while (sectors / heads / 63 > 1024) {
        heads *= 2;
        if (heads > 128) {
            heads = 255;
            break;
        }
    }
    uint64_t start = 63;
    for (int i = 0; i < 4 && start < sectors && sizes[i]; ++i) {
        // Sizes up to 100 are percentages of the drive, larger ones are sectors. On 1000000
        // sectors, {50, 50, 0} gives 500000 sectors from 63, then only the 499937 that are left
        // from 500063.
        uint64_t size = sizes[i] <= 100 ? sectors * sizes[i] / 100 : sizes[i];
        if (size > sectors - start) size = sectors - start;
        uint8_t* entry = sector + 446 + 16 * i;
        putChs(entry + 1, start, heads);
        entry[4] = systemType;
        putChs(entry + 5, start + size - 1, heads);
        st32(entry + 8, static_cast<uint32_t>(start));
        st32(entry + 12, static_cast<uint32_t>(size));
        start += size;
    }
    st16(sector + 510, 0xAA55);
    return fatcache_write(drive, nullptr, sector, 0, 1) == 0 ? FAT_OK : FAT_DISK_ERROR;
}

FATRESULT writeGpt(uint8_t drive, uint64_t sectors, const uint64_t* sizes, uint8_t* sector) {
    GuidBytes random(fatdisk_time());
    // Sector 0 holds the protective MBR, 1 the header and 2 to 33 the table; the backup table and
    // header fill the last 33 sectors. Usable sectors thus run from 34 to sectors - 34.
    const uint64_t firstUsable = 2 + kGptTableSectors, lastUsable = sectors - 2 - kGptTableSectors;
    uint8_t table[kGptEntries * kGptEntryBytes] = {};
    uint64_t start = (firstUsable + kGptAlign - 1) / kGptAlign * kGptAlign;
    for (unsigned i = 0; i < kGptEntries && sizes[i] && start <= lastUsable; ++i) {
        uint64_t size = sizes[i];
        if (size <= 100) size = ((lastUsable - firstUsable + 1) * size / 100 + kGptAlign - 1) / kGptAlign * kGptAlign;
        if (size > lastUsable - start + 1) size = lastUsable - start + 1;
        uint8_t* entry = table + i * kGptEntryBytes;
        std::memcpy(entry, kGptBasicDataType, 16);
        random.fill(entry + 16, 16);
        st64(entry + 32, start);
        st64(entry + 40, start + size - 1);
        start = (start + size + kGptAlign - 1) / kGptAlign * kGptAlign;
    }
    uint32_t tableCrc = gpt_crc32(table, sizeof table);
    uint8_t diskGuid[16];
    random.fill(diskGuid, sizeof diskGuid);
    // Each header names its own place and the other's, so the two differ and each needs its own
    // checksum.
    for (uint64_t own : {uint64_t{1}, sectors - 1}) {
        bool primary = own == 1;
        uint64_t tableSector = primary ? 2 : sectors - 1 - kGptTableSectors;
        for (uint32_t s = 0; s < kGptTableSectors; ++s)
            if (fatcache_write(drive, nullptr, table + s * kFatSectorSize, tableSector + s, 1) != 0)
                return FAT_DISK_ERROR;
        std::memset(sector, 0, kFatSectorSize);
        std::memcpy(sector, "EFI PART", 8);
        st32(sector + 8, 0x00010000);
        st32(sector + 12, 92);
        st64(sector + 24, own);
        st64(sector + 32, primary ? sectors - 1 : 1);
        st64(sector + 40, firstUsable);
        st64(sector + 48, lastUsable);
        std::memcpy(sector + 56, diskGuid, 16);
        st64(sector + 72, tableSector);
        st32(sector + 80, kGptEntries);
        st32(sector + 84, kGptEntryBytes);
        st32(sector + 88, tableCrc);
        // Computed last, over the finished header, while bytes 16 to 19 are still zero from the
        // memset, as the format requires.
        st32(sector + 16, gpt_crc32(sector, 92));
        if (fatcache_write(drive, nullptr, sector, own, 1) != 0) return FAT_DISK_ERROR;
    }
    std::memset(sector, 0, kFatSectorSize);
    uint8_t* entry = sector + 446;
    entry[2] = 0x02;  // CHS of sector 1
    entry[4] = 0xEE;
    entry[5] = entry[6] = entry[7] = 0xFF;
    st32(entry + 8, 1);
    st32(entry + 12, 0xFFFFFFFF);
    st16(sector + 510, 0xAA55);
    return fatcache_write(drive, nullptr, sector, 0, 1) == 0 ? FAT_OK : FAT_DISK_ERROR;
}

}  // namespace

// The sizes are read up to the first zero, or at most 4 for an MBR and 128 for a GPT, so a shorter
// list must end in a zero. work, when given, must hold one sector.
FATRESULT f_partition(uint8_t drive, const uint64_t* sizes, uint8_t systemType, void* work) {
    uint8_t status = fatdisk_status(drive);
    if (status & STA_NOINIT) return FAT_NOT_READY;
    if (status & STA_PROTECT) return FAT_WRITE_PROTECTED;
    uint64_t sectors = 0;
    if (fatdisk_control(drive, GET_SECTOR_COUNT, &sectors) != 0) return FAT_DISK_ERROR;
    uint8_t local[kFatSectorSize];
    uint8_t* sector = work ? static_cast<uint8_t*>(work) : local;
    if (sectors < kMbrPartitionLimit) return writeMbr(drive, sectors, sizes, systemType, sector);
    return writeGpt(drive, sectors, sizes, sector);
}
