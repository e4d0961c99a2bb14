#pragma once

#include <string>

namespace tessarine {

// The type name that decides how a new file is published in a directory:
// "smbfs" for SMB2/CIFS volumes (statfs magics, mountinfo types cifs and smb3),
// "msdos" for FAT, "exfat" for exFAT (also through FUSE, where the mount table
// shows only "fuseblk" and blkid types the source device), else the mount
// table's type. Answers 0, or the error number of the failed examination.
// Defined alone in file_system_type_name_source.cpp: test executables link one
// that can pin the answer (tests/support/scoped_file_system_type_name.h).
int fileSystemTypeName(int fd, std::string& name);

// The answer fileSystemTypeName gives, from the system's own facts.
int systemFileSystemTypeName(int fd, std::string& name);

// What blkid says the file system type of a block device is; empty when it
// cannot tell.
std::string blockDeviceFileSystemType(const std::string& device);

}  // namespace tessarine
