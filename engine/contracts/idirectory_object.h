#pragma once

#include <cstdint>
#include <string>

#include "engine/contracts/fs_types.h"

// A directory search; every getter describes the current entry.
class iDirectoryObject {
public:
    virtual uint32_t getFileAttributes() = 0;
    virtual uint64_t getCreationTime() = 0;
    virtual uint64_t getLastAccessTime() = 0;
    virtual uint64_t getLastWriteTime() = 0;
    virtual uint64_t getFileSize() = 0;
    virtual uint64_t getAllocationSize() = 0;
    // UTF-8, valid until the next call on the object.
    virtual const char* getFileName() = 0;
    // UTF-16, zero-terminated.
    virtual const uint16_t* getFileNameW() = 0;
    virtual bool isFile() { return (getFileAttributes() & kFileAttributeDirectory) == 0; }
    virtual bool isDirectory() { return (getFileAttributes() & kFileAttributeDirectory) != 0; }
    virtual bool isHidden() { return (getFileAttributes() & kFileAttributeHidden) != 0; }
    virtual ~iDirectoryObject() = default;
    virtual const uint16_t* getCurrentPathW() = 0;
    // Where the current entry's contents start on the volume (its first
    // cluster or unit chain), as a number that is never 0; 0 when the file
    // system does not say. Tree walks use it to notice a directory met twice.
    virtual uint64_t getEntryIdentity() { return 0; }
    // A number for the current entry's item that no other item of the volume
    // has and that stays the same from one mount to the next (a directory's
    // first cluster, a file's directory entry position, an MFT record), below
    // 2^62; 0 when the file system has none. Mounts report it as the inode
    // number, so one directory reached by two paths is seen as one.
    virtual uint64_t getItemIdentity() { return 0; }
    // The path the search was opened on.
    virtual const char* getCurrentPath() { return path.c_str(); }

    std::string path;

protected:
    explicit iDirectoryObject(const char* searchPath) : path(searchPath ? searchPath : "") {}
    iDirectoryObject(const iDirectoryObject&) = delete;
    iDirectoryObject& operator=(const iDirectoryObject&) = delete;
};
