/*
 * Checks the small value types of the HTTP layer without a server. A table of headers fixes what
 * the Content-Range parser accepts, and the other tests fix the texts, the equality and the retry
 * classification of the two error types.
 */
#include <gtest/gtest.h>

#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_content_range.h"

namespace tessarine {
namespace {

// A range is accepted only if first <= last < total, with last counted as included: in
// 42-1233/1234 the last byte is total - 1, while 0-100/100 reaches one too far. An unknown total
// or an unsatisfied range, both written with "*", gives no value.
TEST(CloudHTTPContentRangeTest, ParsesOnlyExactSatisfiedRanges) {
    // White space around the whole header and a plus sign before a number are tolerated. Inside
    // the header the form is strict: lower-case unit, exactly one space after it, none before the
    // dash. Numbers are unsigned 64-bit, so 18446744073709551615 is the largest total and one more
    // is rejected instead of wrapping to 0.
    const struct {
        const char* header;
        std::optional<CloudHTTPContentRange> expected;
    } rows[] = {
        // The byte ranges of the HTTP semantics' Content-Range examples.
        {"bytes 42-1233/1234", CloudHTTPContentRange{42, 1233, 1234}},
        {"bytes 42-1233/*", std::nullopt},
        {"bytes */1234", std::nullopt},
        {"bytes 0-99/100", CloudHTTPContentRange{0, 99, 100}},
        {"  bytes 5-5/6\n", CloudHTTPContentRange{5, 5, 6}},
        {"bytes +0-9/10", CloudHTTPContentRange{0, 9, 10}},
        {"bytes 0-18446744073709551614/18446744073709551615",
         CloudHTTPContentRange{0, 18446744073709551614u, 18446744073709551615u}},
        {"bytes 0-99/*", std::nullopt},
        {"bytes 0-100/100", std::nullopt},
        {"bytes 10-9/100", std::nullopt},
        {"bytes 0-0/0", std::nullopt},
        {"bytes 0-99/100/1", std::nullopt},
        {"Bytes 0-99/100", std::nullopt},
        {"bytes  0-99/100", std::nullopt},
        {"bytes 0 -99/100", std::nullopt},
        {"bytes 0-99/18446744073709551616", std::nullopt},
        {"bytes -1-5/10", std::nullopt},
        {"bytes 0-5-6/10", std::nullopt},
        {"bytes -5/10", std::nullopt},
        {"bytes 0-/10", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        // A bad header yields an empty optional, not an exception, so the caller decides which
        // error to raise.
        EXPECT_EQ(CloudHTTPContentRange::parse(row.header), row.expected) << '"' << row.header << '"';
    }
}

TEST(CloudAccessErrorTest, TextsAndEquality) {
    // The texts are compared whole, so any change of wording has to be made here as well.
    EXPECT_EQ(CloudAccessError::httpStatus(503).description(), "The cloud request failed with HTTP status 503.");
    EXPECT_EQ(CloudAccessError::invalidContentRange(std::nullopt).description(),
              "The cloud returned an invalid Content-Range header.");
    // A header that was received is appended after a colon; without one the sentence ends in a
    // full stop.
    EXPECT_EQ(CloudAccessError::invalidContentRange("bytes */9").description(),
              "The cloud returned an invalid Content-Range header: bytes */9");
    // The given message is used as it is, with no prefix.
    EXPECT_EQ(CloudAccessError::operationFailed("No way.").description(), "No way.");
    EXPECT_EQ(CloudAccessError::closed().description(), "The cloud connection is closed.");
    EXPECT_EQ(CloudAccessError::notAuthenticated().description(), "The cloud account is not signed in.");
    EXPECT_EQ(CloudAccessError::invalidTokenResponse().description(),
              "The cloud returned an invalid OAuth token response.");
    EXPECT_EQ(CloudAccessError::invalidHTTPResponse().description(), "The cloud returned an invalid HTTP response.");
    EXPECT_EQ(CloudAccessError::invalidRange().description(), "The requested cloud byte range is invalid.");
    EXPECT_EQ(CloudAccessError::remoteObjectChanged().description(),
              "The cloud file changed after it was selected for mounting.");
    EXPECT_EQ(CloudAccessError::noSuchItem().description(), "The cloud item no longer exists.");
    EXPECT_EQ(CloudAccessError::filenameCollision().description(), "An item with that name already exists.");
    EXPECT_EQ(CloudAccessError::permissionDenied().description(), "The cloud account does not permit this operation.");

    // Equality covers the value an error carries as well as its kind, so 404 and 403 differ. Tests
    // elsewhere rely on this when they compare a caught error with an expected one.
    EXPECT_EQ(CloudAccessError::httpStatus(404), CloudAccessError::httpStatus(404));
    EXPECT_FALSE(CloudAccessError::httpStatus(404) == CloudAccessError::httpStatus(403));
    EXPECT_FALSE(CloudAccessError::invalidContentRange(std::nullopt) == CloudAccessError::invalidContentRange(""));
    EXPECT_FALSE(CloudAccessError::operationFailed("") == CloudAccessError::invalidContentRange(""));
}

TEST(CloudTransportErrorTest, OnlyTheSixNetworkCodesAreTransient) {
    // The codes are no closed range: -1002 lies among them and is not transient, and neither are
    // -1007 and -1008. A check by lower and upper bound would therefore be wrong.
    for (int code : {-1001, -1003, -1004, -1005, -1006, -1009}) {
        EXPECT_TRUE(CloudTransportError(code, "r", "").isTransient()) << code;
    }
    // These must fail at once, because CloudHTTPClient repeats a request only for transient codes.
    for (int code : {-999, -1, -1002, -1007, -1008, -1200, 0}) {
        EXPECT_FALSE(CloudTransportError(code, "r", "").isTransient()) << code;
    }
    const CloudTransportError error(-1004, "Could not connect to the server.", "https://example.org");
    EXPECT_EQ(error.errorDomain(), "NSURLErrorDomain");
    EXPECT_EQ(error.errorCode(), -1004);
    // The third constructor argument is added in parentheses after the message.
    EXPECT_EQ(error.description(), "Could not connect to the server. (https://example.org)");
}

}  // namespace
}  // namespace tessarine
