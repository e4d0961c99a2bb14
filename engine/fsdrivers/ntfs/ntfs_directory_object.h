#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/contracts/idirectory_object.h"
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
    uint64_t record;  // the MFT record of the entry's item
    uint16_t name[kNtfsEntryNameUnits + 1];
};

// One entry of a directory as the library's walk listed it.
struct NtfsListedEntry {
    std::u16string name;
    bool directory;
    MFT_REF reference;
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
    // The MFT record number: every name of one item (hard links) gives it,
    // and it stays from mount to mount.
    uint64_t getItemIdentity() override { return entry.record; }
    uint64_t getEntryIdentity() override { return entry.record; }

    // Drops the cached UTF-8 name (the entry is about to change).
    void forgetName() { nameCached_ = false; }

    std::string pattern;
    ntfs_inode* directory;
    // The directory is read in one walk of the library into `listed` (it is
    // never resumed mid-index); `position` is the next entry handed out.
    int64_t position = 0;
    bool listRead = false;
    int32_t listError = 0;  // what ended the walk early, reported after its entries
    std::vector<NtfsListedEntry> listed;
    NtfsDirectoryEntry entry{};

private:
    bool nameCached_ = false;
    std::string utf8Name_;
    bool pathCached_ = false;
    std::u16string widePath_;
};
