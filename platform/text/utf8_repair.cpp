/*
 * Turns arbitrary bytes into well-formed UTF-8 and finds where a text can be cut between
 * characters. The repair walks from left to right: a helper judges the sequence at the current
 * position and reports how far to move, and the loop copies that sequence or writes one
 * replacement for it.
 */
#include "platform/text/utf8_repair.h"

#include <cstdint>

namespace tessarine {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `at`, or 0 with `subpart` set to the
// number of bytes that one replacement covers.
size_t wellFormedLength(std::string_view s, size_t at, size_t& subpart) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    uint8_t lead = byte(at);
    // Stands for a bad lead byte, and for a good one whose second byte is missing or wrong.
    subpart = 1;
    if (lead < 0x80) return 1;
    size_t length;
    uint8_t low = 0x80, high = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 with a second byte below A0 would be an overlong form; ED with one above 9F would
        // encode a surrogate.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // Below 90 the form would again be overlong; after F4, anything above 8F would exceed
        // U+10FFFF.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        if (at + k >= s.size()) return 0;
        uint8_t next = byte(at + k);
        // The narrowed range applies to the second byte alone; later ones take the full 80 to BF.
        uint8_t lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
        if (next < lo || next > hi) return 0;
        // Counts the bytes accepted so far: in 41 E2 82 42 the third byte of the sequence fails
        // with subpart at 2, so the result is "A", one U+FFFD and "B".
        subpart = k + 1;
    }
    return length;
}

}  // namespace

std::string repairUtf8(std::string_view bytes) {
    std::string out;
    // Only a first guess, since one bad byte grows into three.
    out.reserve(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
        size_t subpart = 1;
        size_t length = wellFormedLength(bytes, at, subpart);
        if (length) {
            out.append(bytes.substr(at, length));
            at += length;
        } else {
            out.append(kReplacement);
            // At least 1, so the loop always moves on; the byte that broke the sequence is not
            // skipped but judged afresh as a lead.
            at += subpart;
        }
    }
    return out;
}

size_t utf8PrefixLength(std::string_view text, size_t limit) noexcept {
    if (text.size() <= limit) return text.size();
    // Looks at the first byte left out, which exists because the text is longer than the limit.
    // While that is a continuation byte, the cut lies inside a character and moves back: for 61 E2
    // 82 AC and limit 3 it goes from 3 to 1, keeping "a".
    size_t end = limit;
    while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

}  // namespace tessarine
