#pragma once

#include <string>

// Path forms of the NTFS adapter: no leading separator, "/" between
// components, an optional ":stream" suffix naming a data stream.

std::string ntfs_normalise_path(const char* path);

// Splits "parent/name" at the last "/"; the parent is empty for the root.
void ntfs_split_parent(const std::string& path, std::string& parent, std::string& name);

// Splits "file:stream" at the last ":"; false when there is no stream name.
// The stream "$DATA" means the unnamed stream and yields an empty name.
bool ntfs_split_stream(const std::string& path, std::string& file, std::string& stream);
