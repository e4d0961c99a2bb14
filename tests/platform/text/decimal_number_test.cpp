/*
 * Checks descriptorNumber against a table: plain digits up to 2147483647 give a number, leading
 * zeros included, and the other texts give nullopt.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "platform/text/decimal_number.h"

namespace tessarine {
namespace {

TEST(DescriptorNumber, TakesDecimalDigitsOnlyAndRefusesEverythingElse) {
    const struct {
        std::string_view text;
        std::optional<int> fd;
    } rows[] = {
        {"0", 0},
        {"3", 3},
        {"007", 7},
        {"2147483647", 2147483647},
        // Each of these named descriptor 0 or another than meant where atoi read them.
        {"", std::nullopt},
        {"seven", std::nullopt},
        {"3x", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"+3", std::nullopt},
        {" 3", std::nullopt},
        {"3 ", std::nullopt},
        {"2147483648", std::nullopt},
    };
    // The expected side is an optional, so a text wrongly read as 0 fails a row that expects
    // nullopt.
    for (const auto& row : rows) EXPECT_EQ(descriptorNumber(row.text), row.fd) << '"' << row.text << '"';
}

}  // namespace
}  // namespace tessarine
