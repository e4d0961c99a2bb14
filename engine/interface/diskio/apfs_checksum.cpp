/*
 * Computes the 64-bit checksum of an APFS object and compares it with the one stored in the
 * object's first 8 bytes, which are themselves left out of the sum.
 */
#include "engine/interface/diskio/apfs_checksum.h"

#include "engine/crypto/base/byte_order.h"

namespace tessarine::apfs {

uint64_t fletcher64(const uint8_t* data, size_t length) {
    constexpr uint64_t kModulus = 0xFFFFFFFF;
    uint64_t sum1 = 0;
    uint64_t sum2 = 0;
    for (size_t i = 0; i + 4 <= length; i += 4) {
        sum1 = (sum1 + load_le32(data + i)) % kModulus;
        sum2 = (sum2 + sum1) % kModulus;
    }
    // For the single word 1 both sums are 1, giving check1 = 0xFFFFFFFD and check2 = 1.
    const uint64_t check1 = kModulus - ((sum1 + sum2) % kModulus);
    const uint64_t check2 = kModulus - ((sum1 + check1) % kModulus);
    return (check2 << 32) | check1;
}

bool objectChecksumValid(const uint8_t* object, size_t length) {
    if (length < 32 || length % 4 != 0) return false;
    return fletcher64(object + 8, length - 8) == load_le64(object);
}

}  // namespace tessarine::apfs
