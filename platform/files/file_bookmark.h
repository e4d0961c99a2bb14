#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tessarine {

// An opaque reference that finds a file again: its absolute path and, where
// the file system gives one, a kernel file handle with the ID of its mount.
// A file moved within its file system is found through the handle, which
// needs CAP_DAC_READ_SEARCH; without it a moved file is not found.
//
// Both answer 0 or an error number.
int makeFileBookmark(const std::string& absolutePath, std::vector<uint8_t>& bookmark);

// The path the bookmark names now. Malformed bookmarks answer EINVAL; a file
// found neither by path nor by handle answers ENOENT.
int resolveFileBookmark(std::span<const uint8_t> bookmark, std::string& path);

}  // namespace tessarine
