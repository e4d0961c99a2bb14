#pragma once

#include <string_view>
#include <vector>

namespace tessarine {

// The texts of the system are looked up by their English text, with "%@" for
// each text payload, "%d" for a probe code and "%lld" for a count. The answer
// is the text this system shows: the key itself, or, where the English text
// sends the user to a place of another operating system, its Linux wording.
// The application and the file-manager sidebar read the one table.
std::string_view localizedVolumeText(std::string_view key);

// The keys that have a Linux wording of their own, and that wording.
struct VolumeTextReplacement {
    std::string_view key;
    std::string_view linuxText;
};
const std::vector<VolumeTextReplacement>& volumeTextReplacements();

}  // namespace tessarine
