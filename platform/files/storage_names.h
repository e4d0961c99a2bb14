#pragma once

#include <string_view>

namespace tessarine {

// Whether the last component of `path` (trailing slashes ignored) has the
// extension of a container, "tvc", in any case. The extension is the text
// after the component's last dot; a name whose only dot leads it (".tvc") has
// none, as StorageURL::pathExtension reads it.
bool hasContainerExtension(std::string_view path) noexcept;

// The same for either storage format: a container ("tvc") or an archive ("tva").
bool hasStorageExtension(std::string_view path) noexcept;

}  // namespace tessarine
