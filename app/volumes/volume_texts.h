#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine {

// The texts of the volume manager are looked up by their English text, with
// "%@" for each text payload, "%d" for a probe code and "%lld" for a count.
// The answer is the text this system shows: the key itself, or, where the
// English text sends the user to a place of another operating system, its
// Linux wording (listed in volume_texts.cpp).
std::string_view localizedVolumeText(std::string_view key);

// The refusal of an eject while storages opened from a file on the volume
// are mounted.
inline constexpr std::string_view kDependentStoragesText =
    "Close the encrypted storages opened from this volume first.";

// The localized text of `key` with each placeholder replaced, in order, by
// the next argument. Arguments are inserted unchanged.
std::string formatVolumeText(std::string_view key, const std::vector<std::string>& arguments);

// The keys that have a Linux wording of their own, and that wording.
struct VolumeTextReplacement {
    std::string_view key;
    std::string_view linuxText;
};
const std::vector<VolumeTextReplacement>& volumeTextReplacements();

// A byte count as a person reads it, in decimal units: "0 bytes", "1 byte",
// "999 bytes", "1 KB", "10.5 MB", "9.22 EB". Counts above the largest signed
// 64-bit value are shown as that value.
std::string formattedByteCount(uint64_t bytes);

}  // namespace tessarine
