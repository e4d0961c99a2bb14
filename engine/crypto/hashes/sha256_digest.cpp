/*
 * Hashes a whole byte string by running init, update and final over a local state; the text forms
 * view their characters as bytes and end in the same routine.
 */
#include "engine/crypto/hashes/sha256_digest.h"

#include <algorithm>

#include "base/values/hex.h"
#include "engine/crypto/hashes/sha256.h"

namespace tessarine {

std::array<uint8_t, 32> sha256Digest(std::span<const uint8_t> bytes) {
    sha256_state state;
    sha256_init(&state);
    // The update takes a 32-bit length, so longer strings go in pieces.
    constexpr size_t kPiece = size_t(1) << 30;
    // Empty input makes no pass and still gets a digest; 2^30 + 5 bytes take two, the second of 5
    // bytes.
    for (size_t done = 0; done < bytes.size(); done += kPiece)
        sha256_update(&state, bytes.data() + done, uint32_t(std::min(kPiece, bytes.size() - done)));
    std::array<uint8_t, 32> digest{};
    sha256_final(&state, digest.data());
    return digest;
}

std::array<uint8_t, 32> sha256Digest(std::string_view text) {
    return sha256Digest(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string sha256Hex(std::string_view text) { return lowerHex(sha256Digest(text)); }

}  // namespace tessarine
