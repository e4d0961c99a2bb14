#pragma once

// The small local file that stands for a cloud storage: the application
// writes it, a block device attached over it reaches the file-system module,
// and both read the mount ID back from its first block.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/values/uuid.h"

namespace tessarine {

inline constexpr std::string_view kCloudProxyHeader = "TessarineCloudProxy/1\n";
// The proxy's first block; nothing after it is ever read.
inline constexpr size_t kCloudProxyBlockBytes = 4096;

// Whether the bytes begin with the header line.
bool hasCloudProxyHeader(std::span<const uint8_t> bytes) noexcept;

// The mount ID after the header line: 36 characters of a UUID (either case)
// and a line feed; none for anything else.
std::optional<Uuid> readCloudProxyMountID(std::span<const uint8_t> bytes);

// The first block of the proxy of `mountID`: the header line, the mount ID in
// lower case, a line feed and zeros up to kCloudProxyBlockBytes.
std::vector<uint8_t> cloudProxyContents(const Uuid& mountID);

}  // namespace tessarine
