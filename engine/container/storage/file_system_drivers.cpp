/*
 * Holds the one process-wide pair of driver factories, at first NTFS and exFAT; the setter swaps
 * the pair whole, and references from the getter see the change.
 */
#include "engine/container/storage/file_system_drivers.h"

#include "engine/fsdrivers/exfat/iexfatfs.h"
#include "engine/fsdrivers/ntfs/intfs.h"

namespace {

iFileSystem* makeNTFS(iVolume* volume) { return new iNTFS(volume); }

iFileSystem* makeFAT(iVolume* volume) { return new iExFATFS(volume); }

FileSystemDrivers drivers{makeNTFS, makeFAT};

}  // namespace

const FileSystemDrivers& storage_fileSystemDrivers() { return drivers; }

FileSystemDrivers storage_setFileSystemDrivers(const FileSystemDrivers& replacement) {
    const FileSystemDrivers previous = drivers;
    drivers = replacement;
    return previous;
}
