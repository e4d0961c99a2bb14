#pragma once

class iFileSystem;
class iVolume;

// The volume file-system drivers a container mounts its volume with, NTFS
// first and FAT/exFAT second. Each makes an unmounted file system over the
// volume (none when it cannot); the container then sets its drive slot and
// calls mountFS, and for a new container the FAT/exFAT one's makeFS. The
// FAT/exFAT file system records its volume in its drive slot while mounted
// and clears it when a mount fails.
struct FileSystemDrivers {
    iFileSystem* (*ntfs)(iVolume* volume);
    iFileSystem* (*fat)(iVolume* volume);
};

// The drivers in use: the engine's own, unless replaced.
const FileSystemDrivers& storage_fileSystemDrivers();
// Replaces the drivers in use (a host or a test brings its own); returns the
// previous ones.
FileSystemDrivers storage_setFileSystemDrivers(const FileSystemDrivers& drivers);
