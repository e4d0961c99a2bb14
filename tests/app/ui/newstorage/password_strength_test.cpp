#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "app/ui/newstorage/password_strength.h"
#include "tests/support/shell_command.h"

namespace tessarine {
namespace {

struct StrengthRow {
    const char* name;
    std::string password;
    PasswordStrength level;
    double score;
};

std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// The rating's edge cases with the numbers worked out by hand from the
// pools (log2 26 = 4.7004, log2 94 = 6.5546, log2 100 = 6.6439).
TEST(PasswordStrengthRating, EdgeCasesRateAsWorkedOut) {
    const std::vector<StrengthRow> rows = {
        {"empty", "", PasswordStrength::weak, 0.0},
        {"one letter", "a", PasswordStrength::weak, 0.05},
        {"two letters", "ab", PasswordStrength::weak, 0.0940},
        {"thirty copies", repeated("a", 30), PasswordStrength::weak, 0.1},
        {"alternating pair", repeated("aB", 10), PasswordStrength::weak, 0.1},
        {"common fragment", "abcdefgh", PasswordStrength::weak, 0.1316},
        {"twelve distinct", "bcdghjkmnrsu", PasswordStrength::fair, 0.5641},
        {"eleven mixed", "aB3$xY7!kQ9", PasswordStrength::good, 0.7210},
        {"non-ASCII and digits",
         "\xC3\xA9\xC3\xA8\xC3\xAA\xC3\xAB\xC3\xB1\xC3\xB6"
         "42",
         PasswordStrength::fair, 0.5315},
        {"thirty-two mixed", "aB3$xY7!kQ9%mN2&pR4*tV6+wZ8?cE5^", PasswordStrength::strong, 1.0},
    };
    for (const StrengthRow& row : rows) {
        const PasswordStrengthRating rating = ratePasswordStrength(row.password);
        EXPECT_EQ(rating.level, row.level) << row.name;
        EXPECT_NEAR(rating.score, row.score, 0.0001) << row.name;
    }
}

TEST(PasswordStrengthRating, TheFirstFragmentInCapitalsCutsALongPassword) {
    const double plain = ratePasswordStrength("xqzvbnmtrewukjhg").score;
    const double withFragment = ratePasswordStrength("xqzvPASSWORDukjh").score;
    EXPECT_NEAR(plain, 16 * std::log2(26.0) / 100, 1e-9);
    EXPECT_NEAR(withFragment, 0.35 * 16 * std::log2(52.0) / 100, 1e-9);
}

// Ideographs are letters of no case: no pool of their own, 64 for leaving ASCII.
TEST(PasswordStrengthRating, IdeographsOnlyHaveThePoolOfNonASCII) {
    const std::string eight =
        "\xE6\xBC\xA2\xE5\xAD\x97\xE6\x96\x87\xE5\xAD\xA6\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"
        "\xE4\xB8\xAD";
    EXPECT_NEAR(ratePasswordStrength(eight).score, 8 * 6.0 / 100, 1e-9);
}

std::string hexOf(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : text) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// Python's character database and its full lowercasing decide the pool and
// the fragment test of each string (every code point here is one character);
// the rating must come to the same bits.
TEST(PasswordStrengthRating, PoolAndLowercasingAgreeWithPython) {
    const std::vector<std::string> passwords = {
        "xqzvbnmt",
        "XQZVBNMTRE",
        "Dž"
        "abcdefq",          // a titlecase letter counts as upper case
        "\xC4\xB0LETMEIN",  // İ: lower() gives i and a combining dot
        "LETME\xC4\xB0N9",  // ... which splits the fragment
        "\xC3\x9F\xC3\xBC"
        "12345x",                         // ß and ü are lower case
        "\xD9\xA3\xD9\xA4\xD9\xA5xyzw",   // Arabic-Indic digits are Nd
        "\xE2\x85\xA0\xE2\x85\xA1qrstu",  // Roman numerals are Nl: alphanumeric, no class
        "a\xCC\x81"
        "bcdwxyz",  // a combining mark is alphanumeric (counted apart below)
        "tab\there ok",
        "QWERTY\xF0\x9F\x98\x80zz",
    };
    std::string command =
        "python3 -c 'import sys,unicodedata,math\n"
        "frags=[\"password\",\"qwerty\",\"123456\",\"abcdef\",\"letmein\",\"tessarine\"]\n"
        "for h in sys.argv[1:]:\n"
        " s=bytes.fromhex(h).decode()\n"
        " c=[unicodedata.category(x) for x in s]\n"
        " p=(26 if \"Ll\" in c else 0)+(26 if (\"Lu\" in c or \"Lt\" in c) else 0)+(10 if \"Nd\" in c else 0)"
        "+(32 if any(k[0] not in \"LMN\" for k in c) else 0)\n"
        " p=p+64 if any(ord(x)>127 for x in s) else max(p,2)\n"
        " hit=any(f in s.lower() for f in frags)\n"
        " n=len(s)-sum(1 for k in c if k[0]==\"M\")\n"
        " print(repr(math.log2(p)*n*(0.35 if hit else 1)))'";
    for (const std::string& password : passwords) command += " " + hexOf(password);
    int status = 0;
    std::istringstream lines(testing::run(command, &status));
    ASSERT_EQ(status, 0);
    for (const std::string& password : passwords) {
        double bits = 0;
        ASSERT_TRUE(lines >> bits) << password;
        EXPECT_NEAR(ratePasswordStrength(password).score, std::clamp(bits / 100, 0.05, 1.0), 1e-9) << password;
    }
}

TEST(PasswordStrengthMessages, LengthThenGuessabilityThenTheByteLimit) {
    const std::string sorry = "This password is easy to guess. Use a longer, less predictable password.";
    const std::string tooShort = "Password must contain at least 8 characters.";
    EXPECT_EQ(passwordAdviceMessage(""), std::nullopt);
    EXPECT_EQ(passwordAdviceMessage("abcdefg"), tooShort);
    EXPECT_EQ(passwordAdviceMessage("abcdefgh"), sorry);
    EXPECT_EQ(passwordAdviceMessage("aB3$xY7!kQ9"), std::nullopt);
    // Eight characters of two code points each are eight, not sixteen.
    EXPECT_FALSE(isPasswordTooShort(repeated("e\xCC\x81", 8)));
    EXPECT_TRUE(isPasswordTooShort(repeated("e\xCC\x81", 7)));
    EXPECT_FALSE(isPasswordTooLongForContainer(std::string(511, 'x')));
    EXPECT_TRUE(isPasswordTooLongForContainer(std::string(512, 'x')));
    EXPECT_EQ(passwordTooLongMessage(), "The password is too long for this container format.");
}

TEST(PasswordStrengthLabels, EveryOtherValueIsWeak) {
    const std::vector<std::pair<int, std::string>> rows = {{-1, "Weak"}, {0, "Weak"},   {1, "Fair"},
                                                           {2, "Good"},  {3, "Strong"}, {4, "Weak"}};
    for (const auto& [value, label] : rows) EXPECT_EQ(passwordStrengthLabel(value), label) << value;
}

}  // namespace
}  // namespace tessarine
