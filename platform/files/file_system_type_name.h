#pragma once

#include <functional>
#include <string>

namespace tessarine {

// The type name that decides how a new file is published in a directory:
// "smbfs" for SMB2/CIFS volumes (statfs magics, mountinfo types cifs and smb3),
// "msdos" for FAT, "exfat" for exFAT (also through FUSE, where the mount table
// shows only "fuseblk" and blkid types the source device), else the mount
// table's type. Answers 0, or the error number of the failed examination.
int fileSystemTypeName(int fd, std::string& name);

// Replaces the answer for the life of the object (tests).
class ScopedFileSystemTypeName {
public:
    using Source = std::function<int(int fd, std::string& name)>;
    explicit ScopedFileSystemTypeName(Source source);
    ~ScopedFileSystemTypeName();
    ScopedFileSystemTypeName(const ScopedFileSystemTypeName&) = delete;
    ScopedFileSystemTypeName& operator=(const ScopedFileSystemTypeName&) = delete;

private:
    Source previous_;
};

// What blkid says the file system type of a block device is; empty when it
// cannot tell.
std::string blockDeviceFileSystemType(const std::string& device);

}  // namespace tessarine
