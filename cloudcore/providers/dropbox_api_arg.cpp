#include "cloudcore/providers/dropbox_api_arg.h"

#include <cstdint>

namespace tessarine {
namespace {

constexpr char32_t kDropboxArgReplacement = 0xFFFD;

// The scalar that starts at `at`, and moves `at` past it.
char32_t nextDropboxArgScalar(std::string_view text, size_t& at) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(at++);
    if (lead < 0x80) return lead;
    size_t count = 0;
    char32_t scalar = 0;
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        count = 1, scalar = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        count = 2, scalar = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        count = 3, scalar = lead & 0x07, least = 0x10000;
    } else {
        return kDropboxArgReplacement;
    }
    for (size_t i = 0; i < count; ++i) {
        if (at >= text.size() || (byte(at) & 0xC0) != 0x80) return kDropboxArgReplacement;
        scalar = (scalar << 6) | (byte(at++) & 0x3F);
    }
    if (scalar < least || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return kDropboxArgReplacement;
    return scalar;
}

void appendDropboxArgEscape(std::string& out, char32_t unit) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(unit >> shift) & 0xF];
}

}  // namespace

std::string dropboxAPIArgHeaderValue(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (size_t at = 0; at < json.size();) {
        const char32_t scalar = nextDropboxArgScalar(json, at);
        if (scalar < 0x7F) {
            out += static_cast<char>(scalar);
        } else if (scalar <= 0xFFFF) {
            appendDropboxArgEscape(out, scalar);
        } else {
            const char32_t offset = scalar - 0x10000;
            appendDropboxArgEscape(out, 0xD800 + (offset >> 10));
            appendDropboxArgEscape(out, 0xDC00 + (offset & 0x3FF));
        }
    }
    return out;
}

}  // namespace tessarine
