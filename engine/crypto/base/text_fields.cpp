/*
 * Writes text into fixed-size buffers, refusing what does not fit instead of cutting it.
 */
#include "engine/crypto/base/text_fields.h"

#include <cstring>

int str_append_checked(char* dst, size_t n, const char* text) {
    if (!dst || !text) return 22;
    size_t current = strnlen(dst, n);
    size_t add = std::strlen(text);
    // With n = 6 and "abc" present, two more characters fit and three give 34. An unterminated dst
    // counts as full.
    if (add >= n || current + add >= n) return 34;
    std::memcpy(dst + current, text, add + 1);
    return 0;
}

void fixed_field_copy(char* field, size_t fieldSize, const char* source, long long sourceLength) {
    size_t length = sourceLength == -1 ? fieldSize : static_cast<size_t>(sourceLength);
    if (length > fieldSize) return;
    std::memcpy(field, source, length);
    std::memset(field + length, 0, fieldSize - length);
}
