#pragma once

#include <optional>
#include <string>

namespace tessarine {

// Small root-owned files in the service's state directory.

// The whole file, or none when it does not exist; other failures throw
// std::system_error.
std::optional<std::string> readStateFile(const std::string& path);

// Replaces the file atomically: a temporary file (mode 0600) written and
// synced, renamed over the old one, and the directory synced. Throws
// std::system_error.
void replaceStateFile(const std::string& path, const std::string& contents);

}  // namespace tessarine
