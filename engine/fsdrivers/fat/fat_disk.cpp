/*
 * Turns the driver's sector requests for a drive number into calls on the volume that the shared
 * drive table holds in that slot. Each request looks its volume up afresh, so no disk state is
 * kept here between calls. An empty slot gives a no-disk or not-ready answer, and read-ahead
 * advice for it is dropped. The local clock is packed into FAT time stamps here as well.
 */
#include "engine/fsdrivers/fat/fat_disk.h"

#include <cstring>
#include <ctime>

#include "engine/contracts/drive_table.h"
#include "engine/contracts/ivolume.h"

uint8_t fatdisk_status(uint8_t drive) {
    iVolume* volume = driveTableVolume(drive);
    if (!volume) return STA_NODISK;
    // Bit 0 moved up two places becomes STA_PROTECT: readOnly 1 gives 0x04.
    return static_cast<uint8_t>((volume->readOnly & 1) << 2);
}

int fatdisk_read(uint8_t drive, uint8_t* buffer, uint64_t sector, uint32_t count) {
    iVolume* volume = driveTableVolume(drive);
    if (!volume) return kDiskNotReady;
    return volume->readSectors(sector, buffer, count) == 0 ? kDiskOk : kDiskError;
}

int fatdisk_write(uint8_t drive, const uint8_t* buffer, uint64_t sector, uint32_t count) {
    iVolume* volume = driveTableVolume(drive);
    if (!volume) return kDiskNotReady;
    return volume->writeSectors(sector, buffer, count) == 0 ? kDiskOk : kDiskError;
}

void fatdisk_advise(uint8_t drive, uint64_t sector, uint32_t count) {
    if (iVolume* volume = driveTableVolume(drive)) volume->adviseSectors(sector, count);
}

int fatdisk_control(uint8_t drive, uint8_t command, void* data) {
    iVolume* volume = driveTableVolume(drive);
    if (!volume) return kDiskNotReady;
    switch (command) {
        case CTRL_SYNC:
            return volume->flush() == 0 ? kDiskOk : kDiskError;
        case GET_SECTOR_COUNT: {
            uint64_t count = volume->getSectorCount();
            std::memcpy(data, &count, sizeof count);
            return kDiskOk;
        }
        case GET_SECTOR_SIZE: {
            uint32_t size = volume->getSectorSize();
            // The answer has only 16 bits, so a larger size fails instead of being cut short.
            if (size > 0xFFFF) return kDiskError;
            uint16_t narrow = static_cast<uint16_t>(size);
            std::memcpy(data, &narrow, sizeof narrow);
            return kDiskOk;
        }
        case GET_BLOCK_SIZE: {
            uint32_t block = 4096;
            std::memcpy(data, &block, sizeof block);
            return kDiskOk;
        }
        default:
            return kDiskError;
    }
}

uint32_t fatdisk_time() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    int year = local.tm_year + 1900;
    if (year < 1980) return (1u << 21) | (1u << 16);  // 1980-01-01 00:00
    if (year > 2107) year = 2107;
    // The year has 7 bits counted from 1980, hence the limits above. Seconds go in steps of two:
    // 13:45:31 packs as 13 << 11 | 45 << 5 | 15, which is 0x6DAF.
    return static_cast<uint32_t>(year - 1980) << 25 | static_cast<uint32_t>(local.tm_mon + 1) << 21 |
           static_cast<uint32_t>(local.tm_mday) << 16 | static_cast<uint32_t>(local.tm_hour) << 11 |
           static_cast<uint32_t>(local.tm_min) << 5 | static_cast<uint32_t>(local.tm_sec / 2);
}
