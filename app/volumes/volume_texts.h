#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/localized_texts.h"

namespace tessarine {

// The refusal of an eject while storages opened from a file on the volume
// are mounted.
inline constexpr std::string_view kDependentStoragesText =
    "Close the encrypted storages opened from this volume first.";

// The localized text of `key` with each placeholder replaced, in order, by
// the next argument. Arguments are inserted unchanged.
std::string formatVolumeText(std::string_view key, const std::vector<std::string>& arguments);

// A byte count as a person reads it, in decimal units: "0 bytes", "1 byte",
// "999 bytes", "1 KB", "10.5 MB", "9.22 EB". Counts above the largest signed
// 64-bit value are shown as that value.
std::string formattedByteCount(uint64_t bytes);

}  // namespace tessarine
