#include "app/runtime/localized_order.h"

#include <gtest/gtest.h>

#include <compare>
#include <tuple>

namespace tessarine {
namespace {

TEST(LocalizedOrder, CaseIgnoredAccentsAndLettersDecide) {
    using std::weak_ordering;
    const std::tuple<const char*, const char*, weak_ordering> cases[] = {
        {"apple", "Banana", weak_ordering::less},  // bytes would put "B" first
        {"README.txt", "readme.TXT", weak_ordering::equivalent},
        {"e", "\u00e9", weak_ordering::less},  // an accent is a difference
        {"\u00e9t\u00e9", "ETE", weak_ordering::greater},
        {"\u00e9", "f", weak_ordering::less},      // bytes would put "é" last
        {"file10", "file9", weak_ordering::less},  // digits as characters, not numbers
        {"/media/a", "/media/a/b", weak_ordering::less},
        {"", "a", weak_ordering::less},
    };
    for (const auto& [a, b, order] : cases)
        EXPECT_EQ(localizedCaseInsensitiveKey(a) <=> localizedCaseInsensitiveKey(b), order) << a << " vs " << b;
}

}  // namespace
}  // namespace tessarine
