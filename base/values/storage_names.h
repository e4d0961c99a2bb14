#pragma once

#include <string_view>

// Whether a file name is a storage's, by its extension. Defined here in full:
// every layer asks, the file manager's sidebar module too, which links nothing
// of the project.

namespace tessarine {
namespace storage_names_detail {

// The text after the last dot of the last component (trailing slashes
// ignored); none when the component has no dot or only a leading one.
constexpr std::string_view extensionOf(std::string_view path) noexcept {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

constexpr bool equalsIgnoringCase(std::string_view text, std::string_view lowercase) noexcept {
    if (text.size() != lowercase.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? char(text[i] - 'A' + 'a') : text[i];
        if (c != lowercase[i]) return false;
    }
    return true;
}

}  // namespace storage_names_detail

// Whether the last component of `path` (trailing slashes ignored) has the
// extension of a container, "tvc", in any case. The extension is the text
// after the component's last dot; a name whose only dot leads it (".tvc") has
// none, as StorageURL::pathExtension reads it.
constexpr bool hasContainerExtension(std::string_view path) noexcept {
    return storage_names_detail::equalsIgnoringCase(storage_names_detail::extensionOf(path), "tvc");
}

// The same for an archive ("tva").
constexpr bool hasArchiveExtension(std::string_view path) noexcept {
    return storage_names_detail::equalsIgnoringCase(storage_names_detail::extensionOf(path), "tva");
}

// The same for either storage format: a container ("tvc") or an archive ("tva").
constexpr bool hasStorageExtension(std::string_view path) noexcept {
    return hasContainerExtension(path) || hasArchiveExtension(path);
}

}  // namespace tessarine
