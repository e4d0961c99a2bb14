#pragma once

#include <cstdint>

#include "engine/contracts/ifile_system.h"
#include "engine/contracts/ivolume.h"
#include "engine/fsdrivers/fat/fat_types.h"

// A FAT12, FAT16, FAT32 or exFAT volume inside a decrypted container, served
// by the driver's operations; the object is itself the driver's volume.
// Every driver path carries the drive prefix "N:" of driveIndex.
class iExFATFS : public iFileSystem, public FATFS {
public:
    // The owner is the decrypted volume; the container sets driveIndex.
    explicit iExFATFS(iVolume* ownerVolume);
    ~iExFATFS() override;

    int32_t makeFS() override;
    int32_t mountFS() override;
    int32_t unMountFS() override;
    const char* makePath(cDualString& out, const char* path) override;
    iDirectoryObject* findOpen(const char* directory, const char* pattern) override;
    bool findNextFile(iDirectoryObject* search) override;
    void findClose(iDirectoryObject* search) override;
    iDirectoryObject* findEntry(const char* path) override;
    iFileObject* openFile(const char* path, uint32_t flags) override;
    iFileObject* openFoundFile(iDirectoryObject* search, uint32_t flags) override;
    int32_t closeFile(iFileObject* file) override;
    int32_t deleteFile(const char* path) override;
    int32_t createDirectory(const char* path) override;
    int32_t setFileTime(const char* path, uint64_t lastWriteTime) override;
    int32_t rename(const char* oldPath, const char* newPath) override;
    int32_t getSpace(uint64_t* freeBytes, uint64_t* totalBytes) override;
    int32_t getFileSystemType() override;
    int32_t getUsedSpace(uint64_t* used, const char* directory) override;

private:
    iVolume* ownerVolume() const { return static_cast<iVolume*>(owner); }
    // The drive prefix as UTF-16, zero-terminated.
    const uint16_t* drivePrefix();
    uint16_t prefix_[3] = {};
    bool registered_ = false;
};
