/*
 * Passes user, time and text straight to the limiter, so the window and its end at 160, sixty past
 * the first line at 100, are tested without waiting.
 */
#include <gtest/gtest.h>

#include "guard/runtime/request_log_limit.h"

namespace tessarine {
namespace {

TEST(StorageGuardRequestLogLimit, TenLinesPerUserAndMinuteThenOneNotice) {
    StorageGuardRequestLogLimit limit;
    for (size_t i = 0; i < StorageGuardRequestLogLimit::kLinesPerWindow; ++i)
        EXPECT_EQ(limit.admit(1000, 100, "line"), "line") << i;
    const auto notice = limit.admit(1000, 101, "line");
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find("suppressed"), std::string::npos) << *notice;
    EXPECT_NE(notice->find("1000"), std::string::npos) << *notice;
    // The notice at 101 was the window's only one, so these thousand lines yield nothing.
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(limit.admit(1000, 120, "line"));
    EXPECT_EQ(limit.admit(1001, 120, "other"), "other") << "another user keeps a share of their own";
    EXPECT_EQ(limit.admit(1000, 160, "later"), "later") << "a new minute";
}

}  // namespace
}  // namespace tessarine
