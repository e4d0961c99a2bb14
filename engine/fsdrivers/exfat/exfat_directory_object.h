#pragma once

#include <string>

#include "engine/contracts/idirectory_object.h"
#include "engine/fsdrivers/fat/fat_types.h"

// A directory search of the FAT/exFAT adapter: the driver's directory scan
// and the entry it last read.
class cExFatDirectoryObject : public iDirectoryObject, public FATDIR {
public:
    cExFatDirectoryObject(const char* searchPath, const char* searchPattern);
    ~cExFatDirectoryObject() override;

    uint32_t getFileAttributes() override { return current.attributes | (current.damaged ? kFileAttributeDamaged : 0); }
    // FAT keeps one time stamp, the last modification.
    uint64_t getCreationTime() override { return modificationTicks(); }
    uint64_t getLastAccessTime() override { return modificationTicks(); }
    uint64_t getLastWriteTime() override { return modificationTicks(); }
    uint64_t getFileSize() override { return current.fileSize; }
    uint64_t getAllocationSize() override { return current.fileSize; }
    const char* getFileName() override;
    const uint16_t* getFileNameW() override;
    const uint16_t* getCurrentPathW() override;
    uint64_t getItemIdentity() override { return current.identity; }
    const char* getCurrentPath() override;

    // The entry is about to change: the cached names go.
    void forgetName();

    std::string pattern;
    FATFILEINFO current;  // the entry last read
    FATDIR before;        // the scan as it stood before reading current

private:
    uint64_t modificationTicks() const;
    bool nameCached_ = false;
    std::string utf8Name_;
    std::u16string wideName_;
    bool pathCached_ = false;
    std::u16string widePath_;
};
