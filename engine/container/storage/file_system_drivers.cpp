#include "engine/container/storage/file_system_drivers.h"

#include "engine/fsdrivers/ntfs/intfs.h"

namespace {

iFileSystem* makeNTFS(iVolume* volume) { return new iNTFS(volume); }

// The FAT/exFAT adapter is not part of the engine yet; until it is, a
// container mounts NTFS only.
FileSystemDrivers drivers{makeNTFS, nullptr};

}  // namespace

const FileSystemDrivers& storage_fileSystemDrivers() { return drivers; }

FileSystemDrivers storage_setFileSystemDrivers(const FileSystemDrivers& replacement) {
    const FileSystemDrivers previous = drivers;
    drivers = replacement;
    return previous;
}
