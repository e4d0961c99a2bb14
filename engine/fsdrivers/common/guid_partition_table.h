#pragma once

#include <cstdint>

// Partition type GUID of basic data partitions, as stored (mixed endian).
inline constexpr uint8_t kGptBasicDataType[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                                  0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

// Reads a GUID partition table: checks the header (signature, size, CRC-32)
// and walks its partition entries. Subclasses say how sectors are read.
class cGUIDPartitionTable {
public:
    static constexpr uint32_t kHeaderSize = 92;

    explicit cGUIDPartitionTable(uint32_t sectorSize) : sectorSize_(sectorSize) {}
    virtual ~cGUIDPartitionTable();
    cGUIDPartitionTable(const cGUIDPartitionTable&) = delete;
    cGUIDPartitionTable& operator=(const cGUIDPartitionTable&) = delete;

    // Reads `length` bytes at a sector-aligned byte offset; the length is rounded
    // up to whole sectors internally. Returns the length, or -4 without a sector
    // size, -2 for an unaligned offset, -1 for a failed read.
    virtual int32_t readBytes(void* buffer, uint32_t length, uint64_t offset);
    // Returns `count` on success, 0 on failure.
    virtual int32_t readSectors(void* buffer, uint32_t count, uint64_t firstSector) = 0;

    // Takes `sector` as the GPT header when it is one, and reads its entry array.
    bool load(const uint8_t* sector, uint64_t volumeSectorCount);
    // The next partition entry that lies inside the volume; false when none is left.
    bool nextPartition(uint64_t& firstSector, uint64_t& sectorCount);

protected:
    uint32_t sectorSize_;

private:
    uint8_t* header_ = nullptr;
    uint8_t* entries_ = nullptr;
    uint32_t entriesBytes_ = 0;
    uint32_t entryCount_ = 0;
    uint32_t entrySize_ = 0;
    uint32_t nextEntry_ = 0;
    uint64_t volumeSectorCount_ = 0;
};

// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, initial and final XOR all ones).
uint32_t gpt_crc32(const uint8_t* data, uint32_t length);
