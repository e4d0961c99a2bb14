#pragma once

#include <cstdint>

#include "engine/contracts/fs_types.h"
#include "engine/contracts/idirectory_object.h"
#include "engine/contracts/ifile_object.h"
#include "engine/crypto/base/dual_string.h"

// A mounted file system: the archive, NTFS or FAT/exFAT. Callers outside the
// file systems open and close every search and file through the counted
// wrappers, so that unMountFSSave can refuse while any is open.
class iFileSystem {
public:
    virtual void* getStorage() { return owner; }
    virtual ~iFileSystem() = default;
    virtual int32_t makeFS() { return -1; }
    virtual int32_t mountFS() { return -1; }
    virtual int32_t unMountFS() = 0;
    // Appends the normalised path to out and returns out's narrow text.
    virtual const char* makePath(cDualString& out, const char* path);
    virtual const char* makeChildPath(cDualString& out, const char* directory, const char* name);
    // A search positioned before its first entry, or none.
    virtual iDirectoryObject* findOpen(const char* directory, const char* pattern) = 0;
    virtual bool findNextFile(iDirectoryObject* search) = 0;
    virtual void findClose(iDirectoryObject* search) = 0;
    // A counted search standing on the entry path names, which is compared
    // exactly under the rule openFile uses (never as a pattern); none when
    // missing. The root and paths that end in a separator are the caller's.
    virtual iDirectoryObject* findEntry(const char* path);
    virtual iFileObject* openFile(const char* path, uint32_t flags) = 0;
    virtual iFileObject* openFoundFile(iDirectoryObject* search, uint32_t flags) = 0;
    virtual int32_t closeFile(iFileObject* file) = 0;
    virtual int32_t deleteFile(const char* path) = 0;
    virtual int32_t createDirectory(const char* path) = 0;
    virtual int32_t setFileTime(const char* path, uint64_t lastWriteTime) = 0;
    virtual int32_t rename(const char* oldPath, const char* newPath) = 0;
    virtual int32_t getSpace(uint64_t* freeBytes, uint64_t* totalBytes) = 0;
    virtual int32_t getFileSystemType() = 0;
    // Adds the sizes below directory to *used (a depth-first walk); a tree
    // that loops or lists more entries than walkEntryBound answers
    // kFileSystemDiskError and leaves *used as it was.
    virtual int32_t getUsedSpace(uint64_t* used, const char* directory);
    // The most directory entries a walk over the whole volume can meet: one
    // per 32 bytes of the volume's size.
    virtual uint64_t walkEntryBound();

    // Unmounts only when no counted search or file is open (else -2).
    int32_t unMountFSSave();
    iDirectoryObject* findOpenTracked(const char* directory, const char* pattern);
    void findCloseTracked(iDirectoryObject* search);
    iFileObject* openFileTracked(const char* path, uint32_t flags);
    iFileObject* openFoundFileTracked(iDirectoryObject* search, uint32_t flags);
    int32_t closeFileTracked(iFileObject* file);

    uint8_t driveIndex = 0;
    int32_t lastError = 0;
    void* owner = nullptr;
    uint32_t openDirectoryCount = 0;
    uint32_t openFileCount = 0;

protected:
    iFileSystem() = default;
    iFileSystem(const iFileSystem&) = delete;
    iFileSystem& operator=(const iFileSystem&) = delete;
};

// Opens a counted search for "directory\pattern" given as one path: the part
// after the last separator is the pattern ("*" when it is empty).
iDirectoryObject* findOpenSave(iFileSystem* fileSystem, const char* path);
