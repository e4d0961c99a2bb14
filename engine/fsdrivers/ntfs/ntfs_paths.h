#pragma once

#include <string>

// Path forms of the NTFS adapter: no leading or trailing separator, "/"
// between components. A name may hold ":" and "\" (ntfs-3g on Linux makes both).

// A path that holds a "/" is separated by "/" alone, as the storage API
// writes paths: a "\" in it is part of a name. A path without any "/" is the
// engine's older form, where "\" separates.
std::string ntfs_normalise_path(const char* path);

// Splits "parent/name" at the last "/"; the parent is empty for the root.
void ntfs_split_parent(const std::string& path, std::string& parent, std::string& name);

// Whether a new name may be made: Windows takes a ":" in a name for a stream
// separator and a "\" for a path separator, so such names are read, never made.
bool ntfs_name_can_be_made(const std::string& name);
