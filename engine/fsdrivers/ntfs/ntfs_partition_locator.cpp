/*
 * Finds the first NTFS partition of a volume and reports its place in bytes. Sector 0 may be the
 * NTFS boot sector itself, or an MBR whose first entry leads either to a boot sector or to a GPT
 * header. One buffer is reused for every sector read, so each test applies to the latest one.
 */
#include "engine/fsdrivers/ntfs/ntfs_partition_locator.h"

#include <string.h>

#include <vector>

#include "base/memory/wipe_secret.h"
#include "engine/crypto/base/byte_order.h"
#include "engine/fsdrivers/common/guid_partition_table.h"

namespace {

constexpr uint32_t kMinSectorSize = 512;
constexpr uint32_t kMaxNtfsSectorSize = 4096;

class cGUIDPartitionTableNTFS : public cGUIDPartitionTable {
public:
    explicit cGUIDPartitionTableNTFS(iVolume& volume) : cGUIDPartitionTable(volume.getSectorSize()), volume_(volume) {}

    int32_t readSectors(void* buffer, uint32_t count, uint64_t firstSector) override {
        // The table expects the number of sectors read, so the volume's zero for success becomes
        // count and a failure becomes 0.
        return volume_.readSectors(firstSector, buffer, count) == 0 ? static_cast<int32_t>(count) : 0;
    }

private:
    iVolume& volume_;
};

// A sector buffer that is wiped when it goes.
struct SectorBuffer {
    explicit SectorBuffer(uint32_t size) : bytes(size) {}
    ~SectorBuffer() { tessarine::wipeInPlace(bytes); }
    std::vector<uint8_t> bytes;
};

bool readSector(iVolume& volume, uint64_t sector, SectorBuffer& buffer) {
    return sector < volume.getSectorCount() && volume.readSectors(sector, buffer.bytes.data(), 1) == 0;
}

// The boot sector's bytes per sector when usable here, else the volume's.
uint32_t usableBytesPerSector(const uint8_t* bootSector, uint32_t volumeSectorSize) {
    const uint32_t bytes = load_le16(bootSector + 11);
    const bool powerOfTwo = bytes != 0 && (bytes & (bytes - 1)) == 0;
    // With 512-byte volume sectors, 4096 is accepted and 520 is not; with 4096-byte ones, a stated
    // 512 gives way to 4096.
    if (!powerOfTwo || bytes < volumeSectorSize || bytes > kMaxNtfsSectorSize) return volumeSectorSize;
    return bytes;
}

}  // namespace

bool ntfs_is_boot_sector(const uint8_t* sector) {
    // Reads up to byte 511, so the caller must supply at least 512 bytes.
    return load_le16(sector + 510) == 0xAA55 && memcmp(sector + 82, "FAT", 3) != 0 &&
           memcmp(sector + 3, "NTFS", 4) == 0;
}

bool ntfs_locate_partition(iVolume& volume, NtfsPartition& partition) {
    const uint32_t sectorSize = volume.getSectorSize();
    const uint64_t volumeSectors = volume.getSectorCount();
    if (sectorSize < kMinSectorSize || volumeSectors == 0) return false;
    SectorBuffer sector(sectorSize);
    if (!readSector(volume, 0, sector)) return false;

    uint64_t first = 0;
    uint64_t count = 0;
    const uint8_t* bytes = sector.bytes.data();
    // A boot sector carries the same 0xAA55 signature, so it is ruled out before its bytes are
    // read as a partition entry with type at 450, start at 454 and count at 458.
    if (load_le16(bytes + 510) == 0xAA55 && !ntfs_is_boot_sector(bytes) && bytes[450] != 0) {
        first = load_le32(bytes + 454);
        count = load_le32(bytes + 458);
        if (!readSector(volume, first, sector)) return false;
    }
    // A protective MBR entry starting at sector 1 has just loaded the GPT header, whose last bytes
    // are zero.
    if (load_le16(bytes + 510) == 0) {
        cGUIDPartitionTableNTFS table(volume);
        if (!table.load(bytes, volumeSectors)) return false;
        bool found = false;
        while (!found && table.nextPartition(first, count)) {
            found = readSector(volume, first, sector) && ntfs_is_boot_sector(bytes);
        }
        if (!found) return false;
    }
    if (!ntfs_is_boot_sector(bytes) || first >= volumeSectors) return false;
    // A partition never reaches past the volume, whatever its table says.
    if (count == 0 || count > volumeSectors - first) count = volumeSectors - first;
    partition.start = static_cast<int64_t>(first * sectorSize);
    partition.length = static_cast<int64_t>(count * sectorSize);
    partition.bytesPerSector = usableBytesPerSector(bytes, sectorSize);
    return true;
}
