/*
 * Checks the UTF-8 and UTF-16 converters against iconv. Hand-picked tables and random sequences go
 * through two helpers, which run each input once to count and once to write, and want both results
 * to match the reference, or to be 0 where iconv refuses the input. The last test covers counting
 * of long texts and outputs that are too small.
 */
#include "engine/crypto/base/unicode.h"

#include <gtest/gtest.h>

#include <iconv.h>
#include <cerrno>
#include <optional>
#include <random>
#include <vector>

namespace {

// glibc's iconv is the reference codec: strict about overlong forms,
// surrogates and truncation.
std::optional<std::vector<uint8_t>> iconvConvert(const char* from, const char* to, const void* data, size_t n) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // Large enough for both directions, which at most double the byte count, so a full buffer
    // cannot be mistaken for invalid input.
    std::vector<uint8_t> out(n * 4 + 16);
    // iconv takes a non-const input pointer but does not write through it.
    char* in = static_cast<char*>(const_cast<void*>(data));
    size_t inLeft = n;
    char* outPtr = reinterpret_cast<char*>(out.data());
    size_t outLeft = out.size();
    size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    // Invalid or truncated input gives -1. The output produced up to that point is dropped, since
    // the converters under test are expected to give nothing for such input.
    if (rc == static_cast<size_t>(-1) || inLeft != 0) return std::nullopt;
    out.resize(out.size() - outLeft);
    return out;
}

std::optional<std::vector<uint16_t>> reference8to16(const std::vector<uint8_t>& in) {
    // Naming the byte order keeps iconv from putting a byte order mark in front, which would count
    // as an extra unit.
    auto bytes = iconvConvert("UTF-8", "UTF-16LE", in.data(), in.size());
    if (!bytes) return std::nullopt;
    std::vector<uint16_t> units(bytes->size() / 2);
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<uint16_t>((*bytes)[2 * i] | (*bytes)[2 * i + 1] << 8);
    return units;
}

std::optional<std::vector<uint8_t>> reference16to8(const std::vector<uint16_t>& in) {
    std::vector<uint8_t> le;
    // The units are split low byte first, as UTF-16LE wants, whatever the byte order of the
    // machine.
    for (uint16_t u : in) {
        le.push_back(static_cast<uint8_t>(u));
        le.push_back(static_cast<uint8_t>(u >> 8));
    }
    return iconvConvert("UTF-16LE", "UTF-8", le.data(), le.size());
}

void expectAgreesWithReference8(const std::vector<uint8_t>& in) {
    auto expected = reference8to16(in);
    size_t needed = utf8_to_utf16(in.data(), in.size(), nullptr, 0);
    // UTF-16 never needs more units than UTF-8 has bytes. The extra one keeps data() from being
    // null for empty input, which would turn the write into a count.
    std::vector<uint16_t> out(in.size() + 1);
    size_t written = utf8_to_utf16(in.data(), in.size(), out.data(), out.size());
    // The converter returns 0 both for refused input and for empty input, so the two cases are
    // checked alike.
    if (!expected || expected->empty()) {
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(needed, 0u);
        return;
    }
    out.resize(written);
    EXPECT_EQ(out, *expected);
    EXPECT_EQ(needed, expected->size());
}

void expectAgreesWithReference16(const std::vector<uint16_t>& in) {
    auto expected = reference16to8(in);
    size_t needed = utf16_to_utf8(in.data(), in.size(), nullptr, 0);
    // A single unit needs at most three bytes, and a surrogate pair needs four for its two units,
    // so three for each unit is enough.
    std::vector<uint8_t> out(in.size() * 3 + 1);
    size_t written = utf16_to_utf8(in.data(), in.size(), out.data(), out.size());
    if (!expected || expected->empty()) {
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(needed, 0u);
        return;
    }
    out.resize(written);
    EXPECT_EQ(out, *expected);
    EXPECT_EQ(needed, expected->size());
}

TEST(Unicode, Utf8TableAgreesWithIconv) {
    // Lengths are explicit, so the trailing 0 of the first row is converted as an ordinary
    // character. The valid rows include the last code points of the three-byte and four-byte
    // forms; the refused ones are overlong, surrogate, out of range, stray or cut off.
    const std::vector<std::vector<uint8_t>> table = {
        {'a', 'b', 'c', 0},
        {0xC3, 0xA9},                          // é
        {0xE6, 0x97, 0xA5, 0xE6, 0x9C, 0xAC},  // 日本
        {0xF0, 0x9F, 0x98, 0x80},              // U+1F600
        {0xF4, 0x8F, 0xBF, 0xBF},              // U+10FFFF
        {0xEF, 0xBF, 0xBF},                    // U+FFFF
        {0xC0, 0x80},                          // overlong zero
        {0xC1, 0xBF},                          // overlong
        {0xE0, 0x80, 0xAF},                    // overlong slash
        {0xF0, 0x80, 0x80, 0xAF},              // overlong
        {0xED, 0xA0, 0x80},                    // lone surrogate
        {0xED, 0xBF, 0xBF},                    // lone low surrogate
        {0xF4, 0x90, 0x80, 0x80},              // above U+10FFFF
        {0xF8, 0x88, 0x80, 0x80, 0x80},        // five-byte lead
        {0x80},                                // lone continuation
        {0xE6, 0x97},                          // truncated
        {'x', 0xF0, 0x9F, 0x98},               // truncated at the end
        {0xC3, 0x28},                          // bad continuation
    };
    for (const auto& in : table) {
        // Adds the input bytes to any failure reported inside the helper, which could not
        // otherwise be traced to a row.
        SCOPED_TRACE(::testing::PrintToString(in));
        expectAgreesWithReference8(in);
    }
}

TEST(Unicode, Utf16TableAgreesWithIconv) {
    // One bad unit spoils the whole input: in the last row the second and third units form a pair,
    // but the first is left alone. The row from 0x7F to 0xFFFF covers both sides of the steps from
    // one to two and from two to three bytes.
    const std::vector<std::vector<uint16_t>> table = {
        {'a', 0},
        {0xE9},
        {0x65E5, 0x672C},
        {0xD83D, 0xDE00},
        {0xDBFF, 0xDFFF},
        {0xD800},
        {0xDC00},
        {0xD800, 'a'},
        {'a', 0xDC00, 'b'},
        {0x7F, 0x80, 0x7FF, 0x800, 0xFFFF},
        {0xD83D, 0xD83D, 0xDE00},
    };
    for (const auto& in : table) {
        SCOPED_TRACE(::testing::PrintToString(in));
        expectAgreesWithReference16(in);
    }
}

TEST(Unicode, RandomInputsAgreeWithIconv) {
    // The fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937 rng(20261216);
    // Bytes from the edges of the lead and continuation ranges; evenly spread random bytes would
    // seldom get this close to a valid sequence.
    const uint8_t interesting[] = {0x00, 0x41, 0x7F, 0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xED,
                                   0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0xA0, 0x9F, 0x90, 0x8F};
    for (int round = 0; round < 3000; ++round) {
        // Between 0 and 11 bytes, so empty input comes up as well.
        std::vector<uint8_t> bytes(rng() % 12);
        for (auto& b : bytes) b = interesting[rng() % sizeof interesting];
        SCOPED_TRACE(::testing::PrintToString(bytes));
        expectAgreesWithReference8(bytes);
        std::vector<uint16_t> units(rng() % 8);
        const uint16_t pool[] = {0x41, 0x7FF, 0x800, 0xD7FF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFF};
        for (auto& u : units) u = pool[rng() % 10];
        expectAgreesWithReference16(units);
    }
}

TEST(Unicode, CountingAndCapacity) {
    const uint8_t emoji[] = {0xF0, 0x9F, 0x98, 0x80};
    uint16_t one[1];
    EXPECT_EQ(utf8_to_utf16(emoji, 4, nullptr, 0), 2u);
    // A pair that does not fit gives 0 instead of half a pair.
    EXPECT_EQ(utf8_to_utf16(emoji, 4, one, 1), 0u);
    const uint16_t pair[] = {0xD83D, 0xDE00};
    EXPECT_EQ(utf16_to_utf8(pair, 2, nullptr, 0), 4u);
    uint8_t three[3];
    // The four-byte form is not cut to fit three bytes either.
    EXPECT_EQ(utf16_to_utf8(pair, 2, three, 3), 0u);

    // Counting runs through a 64-unit scratch buffer, so long texts take several rounds.
    std::vector<uint8_t> ascii(200, 'a');
    ascii.push_back(0);
    EXPECT_EQ(utf8_to_utf16(ascii.data(), ascii.size(), nullptr, 0), 201u);
    std::vector<uint16_t> wide(150, 0x65E5);
    EXPECT_EQ(utf16_to_utf8(wide.data(), wide.size(), nullptr, 0), 450u);
    std::vector<uint8_t> emojis;
    for (int i = 0; i < 40; ++i) emojis.insert(emojis.end(), emoji, emoji + 4);
    EXPECT_EQ(utf8_to_utf16(emojis.data(), emojis.size(), nullptr, 0), 80u);
}

}  // namespace
