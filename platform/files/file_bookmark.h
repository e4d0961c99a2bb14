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

// Where the bookmarked file is now. A file still at its path resolves there;
// when the path names another file or nothing, the file found through its
// handle resolves at its present path (when the kernel has forgotten that
// path, at its name in the bookmarked folder) and the bookmark is stale; failing
// that, another file at the path resolves there, also stale. Answers 0,
// EINVAL for a malformed bookmark, or ENOENT.
int resolveFileBookmark(std::span<const uint8_t> bookmark, std::string& path, bool& isStale);

}  // namespace tessarine
