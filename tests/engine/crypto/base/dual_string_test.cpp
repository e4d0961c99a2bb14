/*
 * Checks a string object that holds a text in narrow UTF-8 and in UTF-16, each with its own length
 * that counts the terminator. The tests set one form, then read both back, and include a failed
 * conversion after which the two forms differ.
 */
#include "engine/crypto/base/dual_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A null wide text reads as empty, so callers can compare without a null check.
std::u16string wideOf(const cDualString& s) {
    return s.wide() ? std::u16string(reinterpret_cast<const char16_t*>(s.wide())) : u"";
}

TEST(DualString, ConstructorKeepsBothForms) {
    cDualString s("Grüße 日本");
    EXPECT_STREQ(s.narrow(), "Grüße 日本");
    EXPECT_EQ(s.narrowLength(), std::strlen("Grüße 日本") + 1);
    EXPECT_EQ(wideOf(s), u"Grüße 日本");
}

TEST(DualString, AppendLeavesExactLength) {
    cDualString s;
    s.format("%s", "xy");
    s.appendNarrow(nullptr, 0);
    ASSERT_EQ(s.narrowLength(), 3u);
    // Grow to a 10-byte buffer first, then shrink back by appending to a shorter text.
    s.format("%s", "123456789");
    EXPECT_EQ(s.narrowLength(), 10u);
    s.format("xy");
    EXPECT_EQ(s.narrowLength(), 3u);
    // A count of -1 takes the whole source: 2 + 3 characters and the terminator give 6.
    s.appendNarrow("abc", -1);
    EXPECT_STREQ(s.narrow(), "xyabc");
    EXPECT_EQ(s.narrowLength(), 6u);
    // Only two of the five characters are taken: 5 + 2 + 1 = 8.
    s.appendNarrow("defgh", 2);
    EXPECT_STREQ(s.narrow(), "xyabcde");
    EXPECT_EQ(s.narrowLength(), 8u);
}

TEST(DualString, InvalidUtf8LeavesEmptyWideText) {
    cDualString s("ok");
    // C0 80 is an overlong zero, which is not valid UTF-8.
    const char bad[] = {'a', static_cast<char>(0xC0), static_cast<char>(0x80), 0};
    // The result is non-null even though the conversion failed, so it does not signal the error.
    ASSERT_NE(s.setFromUtf8(bad), nullptr);
    EXPECT_EQ(wideOf(s), u"");
    EXPECT_EQ(s.wideLength(), 1u);
    EXPECT_STREQ(s.narrow(), "ok");
    EXPECT_STREQ(s.format("%s", bad), bad);  // the narrow text is kept
    EXPECT_EQ(wideOf(s), u"");
}

TEST(DualString, SetFromUtf16Appends) {
    cDualString s;
    const uint16_t ab[] = {'a', 'b', 0};
    s.setFromUtf16(ab, -1);
    // Adds one unit behind the existing text: three units and the terminator give 4.
    s.setFromUtf16(ab, 1);
    EXPECT_EQ(wideOf(s), u"aba");
    EXPECT_EQ(s.wideLength(), 4u);
    // A null source still lengthens the text by the three units asked for: 4 + 3 = 7.
    s.setFromUtf16(nullptr, 3);
    EXPECT_EQ(s.wideLength(), 7u);
}

}  // namespace
