#pragma once

// Mount-point folders made for volumes that have no place of their own.

#include <string>

namespace tessarine {

// A new 0700 folder below `root` (made with its parents when missing) named
// after the volume: the label, else "Untitled" for an empty label or one that
// is no single path component; "name (2)" and on up to 32 when the name is
// taken. Answers its path; throws the POSIX error of the failed mkdir,
// EEXIST when every name is taken, EINVAL for a relative root.
std::string newVolumeFolder(const std::string& root, const std::string& label);

}  // namespace tessarine
