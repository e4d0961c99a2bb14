/*
 * Draws sixteen bytes from the replaceable random source and turns them into an identifier.
 */
#include "platform/random/random_uuid.h"

#include <stdexcept>

#include "platform/random/random_source.h"

namespace tessarine {

Uuid randomUuid() {
    std::array<uint8_t, 16> bytes{};
    // Throws before the array is used, so a zeroed or half-filled one never becomes an identifier.
    if (!randomBytes(bytes.data(), bytes.size())) throw std::runtime_error("random source failed");
    return Uuid::version4(bytes);
}

}  // namespace tessarine
