/*
 * Converts identifiers between 16 bytes and hyphenated hexadecimal text. parse and text share one
 * layout, so parse accepts whatever text writes and gives back the same bytes.
 */
#include "base/values/uuid.h"

namespace tessarine {
namespace {
bool hyphenAt(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

Uuid Uuid::version4(std::array<uint8_t, 16> bytes) {
    // The top four bits become 4: 0xFF turns into 0x4F.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    // The top two bits become binary 10: 0xFF turns into 0xBF.
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::array<uint8_t, 16> bytes{};
    size_t out = 0;
    for (size_t i = 0; i < 36;) {
        if (hyphenAt(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // The digit groups have even lengths, so i + 1 stays within the 36 characters.
        int high = hexValue(text[i]), low = hexValue(text[i + 1]);
        if (high < 0 || low < 0 || hyphenAt(i + 1)) return std::nullopt;
        bytes[out++] = static_cast<uint8_t>(high << 4 | low);
        i += 2;
    }
    return Uuid(bytes);
}

std::string Uuid::text() const {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        // Byte 6 follows twelve digits and one hyphen, so its hyphen lands at 13, where parse
        // expects it.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes_[i] >> 4]);
        out.push_back(digits[bytes_[i] & 0x0F]);
    }
    return out;
}

}  // namespace tessarine
