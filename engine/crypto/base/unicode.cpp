/*
 * Converts between UTF-8 and UTF-16 one whole character at a time, rejecting malformed input. Both
 * converters move the caller's in and out pointers past a character only once it is checked and
 * fits. runConversion relies on this to resume after a full scratch buffer when it is only
 * counting.
 */
#include "engine/crypto/base/unicode.h"

namespace {

enum class Conversion { ok, sourceExhausted, targetExhausted, illegal };

int sequenceLength(uint8_t lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xC2) return 0;  // continuation bytes and the overlong leads C0, C1
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF5) return 4;
    return 0;
}

bool legalSequence(const uint8_t* s, int length) {
    for (int i = 1; i < length; ++i)
        if ((s[i] & 0xC0) != 0x80) return false;
    if (length < 2) return true;
    // The second byte decides the remaining cases: E0 and F0 would otherwise allow overlong forms,
    // ED would encode surrogates, and F4 would pass U+10FFFF.
    switch (s[0]) {
        case 0xE0:
            return s[1] >= 0xA0;
        case 0xED:
            return s[1] <= 0x9F;
        case 0xF0:
            return s[1] >= 0x90;
        case 0xF4:
            return s[1] <= 0x8F;
        default:
            return true;
    }
}

Conversion convert8to16(const uint8_t*& in, const uint8_t* inEnd, uint16_t*& out, uint16_t* outEnd) {
    while (in < inEnd) {
        int length = sequenceLength(*in);
        if (length == 0) return Conversion::illegal;
        if (inEnd - in < length) return Conversion::sourceExhausted;
        if (!legalSequence(in, length)) return Conversion::illegal;
        // The shifted mask strips the length marker from the lead byte: 1F, 0F or 07 for two,
        // three or four bytes.
        uint32_t c = length == 1 ? in[0] : in[0] & (0x7F >> length);
        for (int i = 1; i < length; ++i) c = (c << 6) | (in[i] & 0x3F);
        size_t units = c >= 0x10000 ? 2 : 1;
        if (static_cast<size_t>(outEnd - out) < units) return Conversion::targetExhausted;
        // Characters from U+10000 need a surrogate pair. For U+1F600 the offset is F600, giving
        // D800 + 3D = D83D and DC00 + 200 = DE00.
        if (units == 2) {
            *out++ = static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10));
            *out++ = static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            *out++ = static_cast<uint16_t>(c);
        }
        in += length;
    }
    return Conversion::ok;
}

Conversion convert16to8(const uint16_t*& in, const uint16_t* inEnd, uint8_t*& out, uint8_t* outEnd) {
    while (in < inEnd) {
        uint32_t c = in[0];
        size_t consumed = 1;
        // A high surrogate must be followed by a low one; a low one on its own is illegal.
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (inEnd - in < 2) return Conversion::sourceExhausted;
            uint32_t low = in[1];
            if (low < 0xDC00 || low > 0xDFFF) return Conversion::illegal;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            consumed = 2;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return Conversion::illegal;
        }
        size_t bytes = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (static_cast<size_t>(outEnd - out) < bytes) return Conversion::targetExhausted;
        static const uint8_t leadMark[5] = {0, 0x00, 0xC0, 0xE0, 0xF0};
        // Fills from the last byte backwards, six bits at a time. U+20AC gives AC, then 82, and
        // the remaining 2 joins the mark E0 as E2.
        for (size_t i = bytes - 1; i > 0; --i) {
            out[i] = static_cast<uint8_t>(0x80 | (c & 0x3F));
            c >>= 6;
        }
        out[0] = static_cast<uint8_t>(c | leadMark[bytes]);
        out += bytes;
        in += consumed;
    }
    return Conversion::ok;
}

// Runs a conversion into the caller's buffer, or counts through a 64-unit
// scratch buffer when there is none.
template <typename In, typename Out, typename Convert>
size_t runConversion(const In* input, size_t n, Out* output, size_t capacity, Convert convert) {
    const In* in = input;
    const In* inEnd = input + n;
    if (output) {
        Out* out = output;
        // On an error, characters converted before it remain in the buffer although the result is
        // 0.
        return convert(in, inEnd, out, output + capacity) == Conversion::ok ? static_cast<size_t>(out - output) : 0;
    }
    Out scratch[64];
    size_t total = 0;
    for (;;) {
        Out* out = scratch;
        Conversion result = convert(in, inEnd, out, scratch + 64);
        total += static_cast<size_t>(out - scratch);
        if (result == Conversion::ok) return total;
        // A full scratch buffer just means another round. A round without output ends the loop, so
        // it cannot spin.
        if (result != Conversion::targetExhausted || out == scratch) return 0;
    }
}

}  // namespace

size_t utf8_to_utf16(const uint8_t* input, size_t n, uint16_t* output, size_t capacity) {
    return runConversion(input, n, output, capacity, convert8to16);
}

size_t utf16_to_utf8(const uint16_t* input, size_t n, uint8_t* output, size_t capacity) {
    return runConversion(input, n, output, capacity, convert16to8);
}
