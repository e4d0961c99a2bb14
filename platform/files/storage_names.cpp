/*
 * Judges a path by its text alone, without touching the disk. One helper cuts the extension out as
 * a view into the caller's path, and the other compares it with a lowercase literal.
 */
#include "platform/files/storage_names.h"

namespace tessarine {
namespace {

std::string_view extensionOf(std::string_view path) noexcept {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is the name.
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// `lowercase` must already be lowercase, as only `text` is folded, and only its ASCII letters.
bool equalsIgnoringCase(std::string_view text, std::string_view lowercase) noexcept {
    if (text.size() != lowercase.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? char(text[i] - 'A' + 'a') : text[i];
        if (c != lowercase[i]) return false;
    }
    return true;
}

}  // namespace

bool hasContainerExtension(std::string_view path) noexcept { return equalsIgnoringCase(extensionOf(path), "tvc"); }

bool hasStorageExtension(std::string_view path) noexcept {
    const std::string_view extension = extensionOf(path);
    return equalsIgnoringCase(extension, "tvc") || equalsIgnoringCase(extension, "tva");
}

}  // namespace tessarine
