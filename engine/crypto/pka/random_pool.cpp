/*
 * Hands out a caller's buffer piece by piece through one shared cursor.
 */
#include "engine/crypto/pka/random_pool.h"

#include <cstring>

random_pool_state random_pool{};

int random_pool_take(uint8_t* destination, int32_t n) {
    const int64_t unread = random_pool.cursor ? random_pool.length - (random_pool.cursor - random_pool.base) : 0;
    // A refused request leaves the cursor in place: with 8 bytes unread, asking for 9 records 9
    // and returns 35.
    if (!random_pool.cursor || n < 0 || n > unread) {
        random_pool.lastRequest = n;
        return 35;
    }
    if (n > 0) std::memcpy(destination, random_pool.cursor, static_cast<size_t>(n));
    random_pool.cursor += n;
    return 0;
}

void random_pool_load(const uint8_t* buffer, int32_t length) {
    random_pool.base = buffer;
    random_pool.cursor = buffer;
    random_pool.length = buffer && length > 0 ? length : 0;
}
