#pragma once

#include <cstdint>
#include <string>

#include "engine/contracts/ifile_system.h"
#include "engine/contracts/ivolume.h"
#include "engine/fsdrivers/ntfs/ntfs_damaged_records.h"
#include "engine/fsdrivers/ntfs/ntfs_headers.h"
#include "engine/fsdrivers/ntfs/ntfs_reference_cache.h"

class cNtfsDirectoryObject;

// An NTFS volume inside a decrypted container, served through libntfs-3g.
class iNTFS : public iFileSystem {
public:
    // The owner is the decrypted volume; the container sets driveIndex.
    explicit iNTFS(iVolume* ownerVolume);
    ~iNTFS() override;

    int32_t makeFS() override { return -1; }
    int32_t mountFS() override;
    int32_t unMountFS() override;
    // "/" separates the paths these build, so that a "\" in a name stays part
    // of it (see ntfs_normalise_path).
    const char* makePath(cDualString& out, const char* path) override;
    const char* makeChildPath(cDualString& out, const char* directory, const char* name) override;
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
    int32_t getFileSystemType() override { return kFileSystemNTFS; }
    int32_t getUsedSpace(uint64_t* used, const char* directory) override;

    ntfs_volume* volume = nullptr;  // the mounted library volume

private:
    iVolume* ownerVolume() const { return static_cast<iVolume*>(owner); }
    // Whether a normalised path names an entry, a damaged one included.
    bool exists(const std::string& path);
    // The inode at a normalised path, or none; `damaged` tells when that is
    // because a record on the way cannot be served.
    ntfs_inode* lookup(const std::string& path, bool& damaged);
    // For writes, which fail alike for a missing and a damaged entry.
    ntfs_inode* lookup(const std::string& path) {
        bool damaged = false;
        return lookup(path, damaged);
    }
    iFileObject* openPath(const std::string& path, uint32_t flags);
    int32_t deletePath(const std::string& path);
    // Times, sizes and attributes of the search's current entry, from its
    // record, or from its directory's index when the record is damaged.
    void describeListed(cNtfsDirectoryObject& search, MFT_REF reference);
    // Paths are remembered only where nothing can move them.
    bool remembersPaths() const { return volume && NVolReadOnly(volume); }

    NtfsReferenceCache references_;
    NtfsDamagedRecords damaged_;
};

// Marks the library device of a mounted volume as needing a sync.
void ntfs_mark_device_dirty(ntfs_volume* vol);
