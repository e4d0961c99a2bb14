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

// Opens the file the bookmark names now, read-only, non-blocking and
// close-on-exec: by its path, else through its handle. Malformed bookmarks
// answer EINVAL; a file found neither way (or unlinked) answers ENOENT.
int openFileBookmark(std::span<const uint8_t> bookmark, int& fd);

}  // namespace tessarine
