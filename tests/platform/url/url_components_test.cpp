/*
 * Checks that URLComponents::parse keeps the parts as written, that queryItems decodes the query's
 * names and values, and that malformed text is refused.
 */
#include <gtest/gtest.h>

#include "platform/url/url_components.h"

namespace tessarine {
namespace {

TEST(URLComponents, PartsAsWrittenAndQueryItemsDecoded) {
    const auto url = URLComponents::parse("Ab+c.d://user:pw@Host.example:8080/p/a%20th?a=1&b&c=x%2By+z&=e#frag?x");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "Ab+c.d");
    EXPECT_EQ(url->user, "user:pw");
    EXPECT_EQ(url->host, "Host.example");
    EXPECT_EQ(url->port, "8080");
    EXPECT_EQ(url->path, "/p/a%20th");
    EXPECT_EQ(url->query, "a=1&b&c=x%2By+z&=e");
    EXPECT_EQ(url->fragment, "frag?x");
    // %2B decodes to '+' and a written '+' stays one, so "x%2By+z" reads "x+y+z". "b" has no '='
    // and so no value, while "=e" keeps its empty name.
    EXPECT_EQ(url->queryItems(),
              (std::vector<URLQueryItem>{{"a", "1"}, {"b", std::nullopt}, {"c", "x+y+z"}, {"", "e"}}));

    // The brackets stay in the host, and the colons inside them start no port.
    const auto ipv6 = URLComponents::parse("http://[::1]:80/");
    ASSERT_TRUE(ipv6);
    EXPECT_EQ(ipv6->host, "[::1]");
    EXPECT_EQ(ipv6->port, "80");
    const auto noQuery = URLComponents::parse("mailto:ann@example.org");
    ASSERT_TRUE(noQuery);
    EXPECT_EQ(noQuery->host, std::nullopt);
    EXPECT_EQ(noQuery->path, "ann@example.org");
    EXPECT_EQ(noQuery->queryItems(), std::nullopt);
    // A bare '?' gives an empty list, not the nullopt of a URL without one.
    EXPECT_EQ(URLComponents::parse("x://h?")->queryItems(), std::vector<URLQueryItem>{});

    for (const char* bad : {"no scheme", "/path", "1x://h", "://h", "x://h/a b", "x://h/%4", "x://h/%zz", "x://h/\x7f",
                            "x://h/é", "x://h/{}", "x://[::1/"})
        EXPECT_FALSE(URLComponents::parse(bad)) << bad;
    EXPECT_EQ(percentDecoded("%41%62%2f+"), "Ab/+");
    EXPECT_EQ(percentDecoded("%4"), std::nullopt);
}

}  // namespace
}  // namespace tessarine
