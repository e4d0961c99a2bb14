#pragma once

#include <optional>
#include <string>

namespace tessarine {

// Small root-owned files in the service's state directory.

// The whole file, or none when it does not exist; other failures, and a file
// longer than `limit` (EFBIG), throw std::system_error.
std::optional<std::string> readStateFile(const std::string& path, size_t limit = size_t(1) << 20);

// Replaces the file atomically: a temporary file (mode 0600) written and
// synced, renamed over the old one, and the directory synced. Throws
// std::system_error.
void replaceStateFile(const std::string& path, const std::string& contents);

}  // namespace tessarine
