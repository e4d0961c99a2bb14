/*
 * Checks that a storage password is accepted, as std::string and as QString alike, when it takes 1
 * to 511 UTF-8 bytes and none of them is NUL.
 */
#include "app/runtime/password_bytes.h"

#include <gtest/gtest.h>

namespace tessarine {
namespace {

std::string repeated(std::string_view piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

TEST(StoragePasswordBytes, TheRuleCountsUTF8Bytes) {
    const std::string euro = "\u20AC";  // three UTF-8 bytes
    ASSERT_EQ(euro.size(), 3u);
    struct Row {
        const char* what;
        std::string password;
        bool valid;
    };
    // 170 euro signs make 510 bytes and pass; 171 make 513 and fail, though a count of characters
    // would accept both.
    const std::vector<Row> rows = {
        {"one character", "a", true},
        {"511 bytes", std::string(511, 'a'), true},
        {"512 bytes", std::string(512, 'a'), false},
        {"170 three-byte characters", repeated(euro, 170), true},
        {"171 three-byte characters", repeated(euro, 171), false},
        {"empty", "", false},
        {"NUL inside", std::string("ab\0cd", 5), false},
        {"only NUL", std::string(1, '\0'), false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(isValidStoragePasswordBytes(row.password), row.valid) << row.what;
        // The size is passed along because fromUtf8 would otherwise stop at the NUL and turn
        // "ab\0cd" into the valid "ab".
        EXPECT_EQ(isValidStoragePasswordBytes(QString::fromUtf8(row.password.data(), qsizetype(row.password.size()))),
                  row.valid)
            << row.what;
    }
}

}  // namespace
}  // namespace tessarine
