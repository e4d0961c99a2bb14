/*
 * Turns raw name bytes and identifiers into text. Both text forms of FileName rest on isValidUTF8:
 * string answers nothing for bytes that fail it, and debugDescription falls back to hexadecimal.
 */
#include "platform/fskit/fs_types.h"

#include <cstdio>

namespace tessarine::fskit {

bool isValidUTF8(std::string_view bytes) noexcept {
    size_t i = 0;
    while (i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[i]);
        size_t length;
        uint32_t value;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            // The lead byte gives the length and the top bits of the value: 0xC3 0xA9 starts as
            // 0x03 and ends as (0x03 << 6) | 0x29 = 0xE9.
            length = 2, value = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, value = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, value = c & 0x07;
        } else {
            return false;
        }
        if (i + length > bytes.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not text.
        static constexpr uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
        // The table is indexed by length: 0xC0 0x80 decodes to 0, below the two-byte minimum of
        // 0x80, and is refused.
        if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

std::optional<std::string> FileName::string() const {
    if (!isValidUTF8(bytes_)) return std::nullopt;
    return bytes_;
}

std::string FileName::debugDescription() const {
    if (isValidUTF8(bytes_)) return "\"" + bytes_ + "\"";
    std::string hex = "<";
    char digits[3];
    for (unsigned char c : bytes_) {
        std::snprintf(digits, sizeof digits, "%02x", c);
        hex += digits;
    }
    return hex + ">";
}

std::string FSUuid::text() const {
    std::string out;
    char digits[3];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give digit groups of 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
        out += digits;
    }
    return out;
}

}  // namespace tessarine::fskit
