#pragma once

#include <cstdint>
#include <optional>

#include "engine/contracts/ifile_object.h"
#include "engine/contracts/ivolume.h"
#include "engine/fsdrivers/ntfs/ntfs_headers.h"

// libntfs-3g device operations over a decrypted sector volume. Allocate the
// device with the volume as its private data; `open` finds the NTFS partition
// (whole volume, first MBR entry, or a GPT entry) and `close` puts the volume back.
extern ntfs_device_operations ntfs_volume_device_operations;

// Private request of the device: sets the volume's read-cache priority.
constexpr unsigned long kNtfsDeviceRequest = 0x6E3A0F52;
constexpr uint32_t kNtfsSetReadCachePriority = 16;

struct NtfsDeviceRequest {
    uint32_t subRequest;
    uint32_t value;
    iVolume* volume;
};

// What an open device knows; replaces the volume as private data while open.
struct NtfsDevicePrivate {
    iVolume* volume;
    int64_t position;         // of the next read or write, from the partition start
    int64_t partitionStart;   // bytes into the volume
    int64_t partitionLength;  // bytes
    uint32_t sectorSize;      // the NTFS bytes per sector once the boot sector is known
};

// The volume of a device, open or not.
iVolume* ntfs_device_volume(const ntfs_device* device);

// Where length bytes at offset from the partition's start lie on the volume
// of an open device; none outside the partition.
std::optional<iFileObject::DataRun> ntfs_device_data_run(const ntfs_device* device, int64_t offset, uint32_t length);
