/*
 * Reduces tool output, the module's log and the mount table to short results. The text helpers
 * share one splitter, whose views point into the text they were given, and they copy what they
 * return into strings of their own. A log file passes from reading through a text check to a
 * filter over its latest lines; the mount scan stands apart.
 */
#include "app/runtime/tool_output.h"

#include <cstdint>

#include "platform/files/system_files.h"
#include "platform/text/utf8_repair.h"

namespace tessarine {
namespace {

std::vector<std::string_view> nonEmptyLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t at = 0;
    // The bound is inclusive and `at` steps past the end to stop: for "a\n" it takes 0, 2 and 3,
    // and only "a" is kept.
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        if (end > at) lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

}  // namespace

std::string lastOutputLine(std::string_view output) {
    const std::vector<std::string_view> lines = nonEmptyLines(output);
    return lines.empty() ? std::string() : std::string(lines.back());
}

std::vector<std::string> extensionFailureLinesOfText(std::string_view log) {
    std::vector<std::string_view> lines = nonEmptyLines(log);
    // With 100 lines this is index 60. The comparison keeps the unsigned subtraction from wrapping
    // on a shorter log.
    size_t first = lines.size() > 40 ? lines.size() - 40 : 0;
    static constexpr std::string_view kMarkers[] = {"failed", "invalid", "error", "activate:", "mount:"};
    std::vector<std::string> kept;
    for (size_t i = first; i < lines.size(); ++i) {
        for (std::string_view marker : kMarkers) {
            if (lines[i].find(marker) != std::string_view::npos) {
                kept.emplace_back(lines[i]);
                break;
            }
        }
    }
    // Of five matches the first two go, so the newest three stay in log order.
    if (kept.size() > 3) kept.erase(kept.begin(), kept.end() - 3);
    return kept;
}

std::vector<std::string> extensionFailureLines(const std::string& logPath) {
    const std::optional<std::string> read = readSystemFile(logPath, SIZE_MAX);
    if (!read) return {};
    std::string text = *read;
    // A log that is no UTF-8 text yields nothing, as an unreadable one does.
    if (repairUtf8(text) != text) return {};
    return extensionFailureLinesOfText(text);
}

std::vector<LegacyCloudNamespaceMount> legacyCloudMounts(const std::vector<ExistingFSKitMount>& mounts,
                                                         std::string_view schemePrefix) {
    std::vector<LegacyCloudNamespaceMount> legacy;
    for (const ExistingFSKitMount& mount : mounts) {
        if (!mount.source.starts_with(schemePrefix)) continue;
        const std::string identifier = mount.source.substr(schemePrefix.size());
        // The hyphenated text of a UUID has 36 characters, so an identifier with a path after it
        // is dropped here.
        if (identifier.size() != 36) continue;
        auto volumeID = Uuid::parse(identifier);
        if (!volumeID) continue;
        legacy.push_back({*volumeID, mount.mountPoint});
    }
    return legacy;
}

}  // namespace tessarine
