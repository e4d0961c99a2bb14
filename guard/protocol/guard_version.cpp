/*
 * Writes the service's version line and reads it back into its two versions.
 */
#include "guard/protocol/guard_version.h"

#include "platform/edition/application_version.h"

namespace tessarine {
namespace {

constexpr std::string_view kVersionPrefix = "tessarine-guard ";
constexpr std::string_view kBuildPrefix = " (build ";

// A version word: printable ASCII without spaces or parentheses, so that
// the line reads back into the same two words.
bool isVersionWord(std::string_view word) {
    if (word.empty()) return false;
    for (char c : word) {
        // Also refuses bytes from 0x80 up: they are negative where char is signed and above '~'
        // where it is not.
        if (c <= ' ' || c > '~' || c == '(' || c == ')') return false;
    }
    return true;
}

}  // namespace

StorageGuardVersion storageGuardBuildVersion() {
    return {std::string(kApplicationVersion), std::string(kApplicationVersion)};
}

std::string storageGuardVersionLine(const StorageGuardVersion& version) {
    return std::string(kVersionPrefix) + version.marketing + std::string(kBuildPrefix) + version.build + ")";
}

std::optional<StorageGuardVersion> parseStorageGuardVersionLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // The prefix ends in a space, so the closing parenthesis lies beyond it and both removals
    // below are in range.
    if (!line.starts_with(kVersionPrefix) || !line.ends_with(")")) return std::nullopt;
    line.remove_prefix(kVersionPrefix.size());
    line.remove_suffix(1);
    // For "tessarine-guard 1.2 (build 7)" the rest is "1.2 (build 7", split into "1.2" and "7". A
    // second " (build " would remain in the build and fail the word check.
    const size_t split = line.find(kBuildPrefix);
    if (split == std::string_view::npos) return std::nullopt;
    const std::string_view marketing = line.substr(0, split);
    const std::string_view build = line.substr(split + kBuildPrefix.size());
    if (!isVersionWord(marketing) || !isVersionWord(build)) return std::nullopt;
    // The build comes first, as in the struct, though the line names it last.
    return StorageGuardVersion{std::string(build), std::string(marketing)};
}

}  // namespace tessarine
