#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "guard/protocol/guard_version.h"

namespace tessarine {

// A version string as its numbers: 1 to 4 pieces separated by ".", each
// piece ASCII digits only (leading zeros allowed) and within int64. None for
// anything else ("1.2.3.4.5", "1..2", "1.2b", "").
std::optional<std::vector<int64_t>> parseExtensionVersion(std::string_view text);

// -1, 0 or 1, piece by piece as numbers; a missing piece counts as 0, so
// 2.1 equals 2.1.0.
int compareExtensionVersions(const std::vector<int64_t>& left, const std::vector<int64_t>& right);

// Whether `candidate` is newer than `installed`: a higher build whose
// marketing version is not lower. Never, when any of the four fails to parse.
bool isNewerExtensionVersion(const StorageGuardVersion& candidate, const StorageGuardVersion& installed);

}  // namespace tessarine
