/*
 * Rebuilds each case's text and expected clusters from the marks between its code points, then
 * checks both the split and the count. Without the data file the test is skipped.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/ui/newstorage/grapheme_text.h"
#include "tests/support/utf8_code_point.h"

namespace tessarine {
namespace {

constexpr const char* kGraphemeBreakTestFile = "/usr/share/unicode/auxiliary/GraphemeBreakTest.txt";

using testing::appendUTF8;

// Unicode's own cases: "÷ 0020 × 0308 ÷" is one cluster of two code points.
TEST(GraphemeClusters, AgreeWithEveryLineOfUnicodesBreakTest) {
    std::ifstream file(kGraphemeBreakTestFile);
    if (!file) GTEST_SKIP() << kGraphemeBreakTestFile << " is missing (package unicode-data)";
    std::string line;
    int cases = 0;
    while (std::getline(file, line)) {
        // A line of comment alone leaves an empty rule and is passed over below; without a '#',
        // the whole line is kept.
        const std::string rule = line.substr(0, line.find('#'));
        std::istringstream tokens(rule);
        std::string token;
        std::string text;
        std::vector<std::string> expected;
        std::string current;
        while (tokens >> token) {
            // The leading mark finds nothing collected; the closing one stores the last cluster.
            if (token == "\xC3\xB7") {  // ÷: a break
                if (!current.empty()) expected.push_back(current);
                current.clear();
            } else if (token != "\xC3\x97") {  // ×: no break
                std::string one;
                appendUTF8(one, char32_t(std::stoul(token, nullptr, 16)));
                current += one;
                text += one;
            }
        }
        if (text.empty()) continue;
        ++cases;
        EXPECT_EQ(graphemeClusters(text), expected) << line;
        EXPECT_EQ(graphemeCount(text), expected.size()) << line;
    }
    // An empty or cut file would otherwise pass with hardly a case compared.
    EXPECT_GT(cases, 600);
}

}  // namespace
}  // namespace tessarine
