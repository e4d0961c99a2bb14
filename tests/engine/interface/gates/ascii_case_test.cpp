/*
 * Lowercases a table of texts with asciiLowercased and compares the results with fixed answers, so
 * that non-ASCII bytes such as 0xC3 must come back unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/values/ascii_case.h"

namespace tessarine {
namespace {

// Expected texts by Python's bytes.lower(), which folds ASCII letters only.
TEST(AsciiCase, LowercasesAsciiLettersOnly) {
    // The bytes @, [, ` and { sit directly beside the two letter ranges, so a range bound that is
    // off by one shows up here.
    const std::pair<const char*, const char*> rows[] = {
        {"", ""},
        {"Tessarine", "tessarine"},
        {"@AZ[`az{", "@az[`az{"},
        {"Report.TVC", "report.tvc"},
        {"MiXeD 123_-", "mixed 123_-"},
        {"\xc3\x89T\xc3\x89 \xc4\xb0I", "\xc3\x89t\xc3\x89 \xc4\xb0i"},
        {"\xc4\xd6\xdc\xff", "\xc4\xd6\xdc\xff"},
    };
    for (const auto& [text, lowered] : rows) EXPECT_EQ(asciiLowercased(text), lowered) << text;
    // The explicit length 3 carries the bytes behind the embedded zero; a plain literal would end
    // after its first letter.
    EXPECT_EQ(asciiLowercased(std::string_view("A\0B", 3)), std::string("a\0b", 3));
}

}  // namespace
}  // namespace tessarine
