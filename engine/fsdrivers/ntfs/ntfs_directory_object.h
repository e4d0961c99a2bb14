#pragma once

#include <cstdint>
#include <string>

#include "engine/fsdrivers/interfaces/idirectory_object.h"
#include "engine/fsdrivers/ntfs/ntfs_headers.h"

constexpr size_t kNtfsEntryNameUnits = 1023;

// The entry a search currently describes.
struct NtfsDirectoryEntry {
    uint32_t attributes;
    uint64_t creationTime;
    uint64_t lastAccessTime;
    uint64_t lastWriteTime;
    uint64_t dataSize;
    uint64_t allocatedSize;
    uint16_t name[kNtfsEntryNameUnits + 1];
};

// A search over one NTFS directory; holds the directory's inode until destroyed.
class cNtfsDirectoryObject : public iDirectoryObject {
public:
    cNtfsDirectoryObject(const char* searchPath, ntfs_inode* directoryInode, const char* searchPattern);
    ~cNtfsDirectoryObject() override;

    uint32_t getFileAttributes() override { return entry.attributes; }
    uint64_t getCreationTime() override { return entry.creationTime; }
    uint64_t getLastAccessTime() override { return entry.lastAccessTime; }
    uint64_t getLastWriteTime() override { return entry.lastWriteTime; }
    uint64_t getFileSize() override { return entry.dataSize; }
    uint64_t getAllocationSize() override { return entry.allocatedSize; }
    const char* getFileName() override;
    const uint16_t* getFileNameW() override { return entry.name; }
    const uint16_t* getCurrentPathW() override;
    const char* getCurrentPath() override;

    // Drops the cached UTF-8 name (the entry is about to change).
    void forgetName() { nameCached_ = false; }

    std::string pattern;
    ntfs_inode* directory;
    int64_t position = 0;
    NtfsDirectoryEntry entry{};

private:
    bool nameCached_ = false;
    std::string utf8Name_;
    bool pathCached_ = false;
    std::u16string widePath_;
};
