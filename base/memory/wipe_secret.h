#pragma once

#include <cstddef>

#include "base/memory/secure_wipe.h"

namespace tessarine {

// Overwrites every byte a secret text holds, up to its capacity, through
// secure_wipe, and empties it: a std::string, a QByteArray or a QString
// (anything with data, size, capacity, resize and clear). The bytes past the
// end held earlier text too; growing within the capacity never reallocates.
// A template, so that the base links no Qt.
template <typename Text>
void wipeSecret(Text& secret) noexcept {
    secret.resize(secret.capacity());
    if (secret.size() > 0) secure_wipe(secret.data(), static_cast<size_t>(secret.size()) * sizeof *secret.data());
    secret.clear();
}

// Overwrites the bytes a buffer holds in place, keeping its length and its
// storage: for a secret (a byte vector, a string) its owner releases next.
template <typename Buffer>
void wipeInPlace(Buffer& buffer) noexcept {
    if (!buffer.empty()) secure_wipe(buffer.data(), buffer.size() * sizeof *buffer.data());
}

}  // namespace tessarine
