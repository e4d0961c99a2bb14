#pragma once

#include <string>

namespace tessarine::nativefolder {

// Opens the folder of session records (read-only, as a directory, never
// through a symbolic link, close-on-exec) and checks it through the
// descriptor: owned by the real user and closed to group and others.
// Answers the descriptor; throws the open's POSIX error, or EACCES for a
// folder that fails the check (closed again).
int openPrivateFolder(const std::string& path);

// Closes a descriptor, keeping errno.
void closeQuietly(int descriptor) noexcept;

}  // namespace tessarine::nativefolder
