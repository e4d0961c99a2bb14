#pragma once

#include <cstdint>

// The disk interface through which the driver reaches drive d: the decrypted
// volume in slot d of the shared four-slot drive table.
constexpr uint8_t STA_NOINIT = 0x01;
constexpr uint8_t STA_NODISK = 0x02;
constexpr uint8_t STA_PROTECT = 0x04;

constexpr uint8_t CTRL_SYNC = 0;
constexpr uint8_t GET_SECTOR_COUNT = 1;
constexpr uint8_t GET_SECTOR_SIZE = 2;
constexpr uint8_t GET_BLOCK_SIZE = 3;

// Disk results: 0 success, 1 failure, 3 not ready (bad or empty drive).
constexpr int kDiskOk = 0;
constexpr int kDiskError = 1;
constexpr int kDiskNotReady = 3;

uint8_t fatdisk_status(uint8_t drive);
int fatdisk_read(uint8_t drive, uint8_t* buffer, uint64_t sector, uint32_t count);
int fatdisk_write(uint8_t drive, const uint8_t* buffer, uint64_t sector, uint32_t count);
int fatdisk_control(uint8_t drive, uint8_t command, void* data);
// Asks the drive to fetch the sectors ahead of their reads (iVolume::adviseSectors).
void fatdisk_advise(uint8_t drive, uint64_t sector, uint32_t count);
// The current local time as a FAT time stamp (date in the high 16 bits).
uint32_t fatdisk_time();
