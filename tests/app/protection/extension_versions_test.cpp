/*
 * Checks how version strings are parsed, ordered and judged newer, and how a version line is
 * written and read back. The first three tests run tables through the functions under test, from
 * single strings up to pairs of build and marketing versions. The last two tie the line format to
 * the real service binary, whose printed output has to parse and agree with the version compiled
 * into this test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/protection/storage_guard_extension_versions.h"
#include "guard/protocol/guard_version.h"
#include "platform/edition/application_version.h"
#include "platform/process/run_process.h"

namespace tessarine {
namespace {

using VersionPieces = std::vector<int64_t>;

TEST(ExtensionVersions, ParsesOneToFourDecimalPiecesAndNothingElse) {
    struct Row {
        const char* text;
        std::optional<VersionPieces> pieces;
    };
    // Leading zeros are dropped, so "007.0010" gives 7 and 10. The largest int64_t is still
    // accepted, and one more is refused instead of wrapping.
    const std::vector<Row> rows = {
        {"2", VersionPieces{2}},
        {"1.2.3.4", VersionPieces{1, 2, 3, 4}},
        {"007.0010", VersionPieces{7, 10}},
        {"9223372036854775807", VersionPieces{INT64_MAX}},
        {"1.2.3.4.5", std::nullopt},
        {"1..2", std::nullopt},
        {"1.2b", std::nullopt},
        {"1.a", std::nullopt},
        {"", std::nullopt},
        {".1", std::nullopt},
        {"1.", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1.2 ", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"\xd9\xa1", std::nullopt},  // an Arabic-Indic digit one
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // A refused string has to give an empty optional; an empty list of pieces would not
        // compare equal to it.
        EXPECT_EQ(parseExtensionVersion(row.text), row.pieces);
    }
}

TEST(ExtensionVersions, ComparesAsNumbersWithMissingPiecesAsZero) {
    struct Row {
        VersionPieces left;
        VersionPieces right;
        int order;
    };
    const std::vector<Row> rows = {
        {{2, 1}, {2, 1, 0}, 0}, {{1, 10}, {1, 9}, 1},  {{1}, {1, 0, 0, 1}, -1},
        {{3}, {2, 9, 9, 9}, 1}, {{0, 0, 0, 0}, {}, 0}, {{INT64_MAX}, {0}, 1},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(compareExtensionVersions(row.left, row.right), row.order);
        EXPECT_EQ(compareExtensionVersions(row.right, row.left), -row.order);
    }
}

TEST(ExtensionVersions, NewerNeedsAHigherBuildAndNoLowerMarketingVersion) {
    struct Row {
        const char* name;
        StorageGuardVersion candidate;
        StorageGuardVersion installed;
        bool newer;
    };
    // Each version is written build first, then marketing. Build 6 with marketing 1.2 is not newer
    // than build 5 with 1.3, because the marketing version would go down.
    const std::vector<Row> rows = {
        {"higher build, same marketing", {"6", "1.3"}, {"5", "1.3"}, true},
        {"higher build and marketing", {"6", "1.4"}, {"5", "1.3"}, true},
        {"higher build, lower marketing", {"6", "1.2"}, {"5", "1.3"}, false},
        {"equal after padding", {"1.2", "1.2"}, {"1.2.0", "1.2.0"}, false},
        {"equal", {"7", "2.0"}, {"7", "2.0"}, false},
        {"older", {"4", "1.3"}, {"5", "1.3"}, false},
        {"five pieces", {"1.2.3.4.5", "1.2.3.4.5"}, {"1", "1"}, false},
        {"letter in the build", {"1.a", "1.0"}, {"1", "1.0"}, false},
        {"installed unparsable", {"9", "9"}, {"1..2", "1"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A version that does not parse on either side gives false, so 9 is not newer than an
        // installed "1..2".
        EXPECT_EQ(isNewerExtensionVersion(row.candidate, row.installed), row.newer);
    }
}

TEST(GuardVersionLine, ReadsBackWhatItWritesAndRefusesOtherLines) {
    // The build comes first here but last in the printed line.
    const StorageGuardVersion version{"42.1", "1.3.0"};
    EXPECT_EQ(storageGuardVersionLine(version), "tessarine-guard 1.3.0 (build 42.1)");
    EXPECT_EQ(parseStorageGuardVersionLine(storageGuardVersionLine(version)), version);
    EXPECT_EQ(parseStorageGuardVersionLine("tessarine-guard 1.3.0 (build 42.1)\n"), version);
    for (const char* other : {"tessarinefs 1.3.0 (build 42.1)", "tessarine-guard 1.3.0", "tessarine-guard  (build 1)",
                              "tessarine-guard 1 (build )", "tessarine-guard 1 (build 2) extra",
                              "tessarine-guard 1 2 (build 3)", "tessarine-guard 1 (build (2))", ""}) {
        SCOPED_TRACE(other);
        // An empty marketing version or build, a space inside the marketing version and
        // parentheses inside the build are all refused, as is text after the closing parenthesis
        // other than the newline accepted above.
        EXPECT_FALSE(parseStorageGuardVersionLine(other));
    }
}

TEST(GuardVersionLine, TheServicePrintsTheProjectVersionAsBuildAndMarketing) {
    const ProcessResult result = runProcess(TESSARINE_GUARD_BINARY, {"--version"}, std::chrono::duration<double>(30));
    ASSERT_EQ(result.status, 0) << result.output;
    const auto version = parseStorageGuardVersionLine(result.output);
    // Stops the test here, since the lines below dereference the optional.
    ASSERT_TRUE(version) << result.output;
    EXPECT_EQ(version->marketing, kApplicationVersion);
    EXPECT_EQ(version->build, kApplicationVersion);
    EXPECT_EQ(*version, storageGuardBuildVersion());
    // A project version with a letter or a fifth piece would fail here; isNewerExtensionVersion
    // would answer false for it every time.
    EXPECT_TRUE(parseExtensionVersion(version->build)) << "the application can compare it";
}

}  // namespace
}  // namespace tessarine
