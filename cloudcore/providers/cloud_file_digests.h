#pragma once

// Digests of local files, by the engine's own hashes, and the size probe of a
// file to upload. Files are read in 4 MiB pieces, so memory does not grow with
// their size; open and read failures throw PlatformError unchanged.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tessarine {

inline constexpr size_t kCloudDigestPieceBytes = 4194304;

// Lowercase hex, two digits per byte.
std::string cloudSHA1Hex(const std::filesystem::path& file);
std::string cloudMD5Hex(const std::filesystem::path& file);
// Dropbox's content hash: the SHA-256 of the SHA-256 digests of the file's
// 4 MiB blocks in order (of no bytes for an empty file).
std::string dropboxContentHash(const std::filesystem::path& file);

// The size of a regular file; anything else throws CloudAccessError::invalidHTTPResponse.
uint64_t cloudFileSize(const std::filesystem::path& file);

}  // namespace tessarine
