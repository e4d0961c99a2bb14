#pragma once

#include <QString>

#include <cstddef>
#include <string_view>

namespace tessarine {

// The most UTF-8 bytes a storage password may have.
inline constexpr size_t kMaximumStoragePasswordBytes = 511;

// Whether `password` may be a storage password: 1 to 511 UTF-8 bytes, none
// of them NUL. Bytes are counted, not characters; nothing is normalised.
bool isValidStoragePasswordBytes(std::string_view password) noexcept;
bool isValidStoragePasswordBytes(const QString& password);

}  // namespace tessarine
