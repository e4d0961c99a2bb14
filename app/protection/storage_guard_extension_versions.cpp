#include "app/protection/storage_guard_extension_versions.h"

#include <algorithm>
#include <charconv>

namespace tessarine {

std::optional<std::vector<int64_t>> parseExtensionVersion(std::string_view text) {
    constexpr size_t kMostPieces = 4;
    std::vector<int64_t> pieces;
    for (;;) {
        const size_t dot = text.find('.');
        const std::string_view piece = text.substr(0, dot);
        if (piece.empty() || pieces.size() == kMostPieces) return std::nullopt;
        if (!std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
        int64_t value = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
        pieces.push_back(value);
        if (dot == std::string_view::npos) return pieces;
        text.remove_prefix(dot + 1);
    }
}

int compareExtensionVersions(const std::vector<int64_t>& left, const std::vector<int64_t>& right) {
    for (size_t index = 0; index < std::max(left.size(), right.size()); ++index) {
        const int64_t a = index < left.size() ? left[index] : 0;
        const int64_t b = index < right.size() ? right[index] : 0;
        if (a != b) return a < b ? -1 : 1;
    }
    return 0;
}

bool isNewerExtensionVersion(const StorageGuardVersion& candidate, const StorageGuardVersion& installed) {
    const auto candidateBuild = parseExtensionVersion(candidate.build);
    const auto candidateMarketing = parseExtensionVersion(candidate.marketing);
    const auto installedBuild = parseExtensionVersion(installed.build);
    const auto installedMarketing = parseExtensionVersion(installed.marketing);
    if (!candidateBuild || !candidateMarketing || !installedBuild || !installedMarketing) return false;
    return compareExtensionVersions(*candidateBuild, *installedBuild) == 1 &&
           compareExtensionVersions(*candidateMarketing, *installedMarketing) != -1;
}

}  // namespace tessarine
