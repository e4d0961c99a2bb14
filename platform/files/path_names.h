#pragma once

#include <string>

namespace tessarine {

// The folder part of a path as the kernel resolves it: "/" for "/name", "."
// for a bare name.
std::string parentDirectory(const std::string& path);

// `path` without its trailing slashes ("/" stays "/").
std::string withoutTrailingSlashes(std::string path);

}  // namespace tessarine
