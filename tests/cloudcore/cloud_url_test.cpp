/*
 * Checks form encoding, path segment escaping, URL assembly and origin parsing. Python's urllib
 * serves as a second implementation for the first two: the helpers pass it data as hex on a shell
 * command line and read back what it prints. The tests share no state, but those two need a
 * python3 that the shell can find.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/values/hex.h"
#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_url.h"
#include "tests/support/shell_command.h"

namespace tessarine {
namespace {

// Reads two hex digits per byte, so "c3a9" gives two bytes. An empty string gives an empty result,
// and an odd last digit is dropped.
std::string urlTestUnhex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Python's urllib.parse.urlencode of the items.
std::string pythonFormEncoding(const CloudFormItems& items) {
    // Names and values travel as hex so that quotes, ampersands and UTF-8 bytes need no escaping
    // in the shell or in Python. Python accepts the comma left after the last pair.
    std::string list;
    for (const auto& [name, value] : items)
        list += "(bytes.fromhex('" + lowerHex(name) + "'),bytes.fromhex('" + lowerHex(value) + "')),";
    return testing::run("python3 -c \"import urllib.parse as p; print(p.urlencode([" + list + "]), end='')\"");
}

// The segments of a URL path as Python's urllib.parse.urlsplit and unquote see them.
std::vector<std::string> pythonPathSegments(const std::string& url) {
    // The loop starts on a new line because Python allows no for statement after a semicolon. [1:]
    // drops the empty string before the leading slash, and hex output keeps a segment on one line
    // whatever bytes it holds.
    std::istringstream lines(testing::run("python3 -c \"import urllib.parse as p\nfor s in p.urlsplit(bytes.fromhex('" +
                                          lowerHex(url) +
                                          "').decode()).path.split('/')[1:]: print(p.unquote_to_bytes(s).hex())\""));
    std::vector<std::string> segments;
    for (std::string line; std::getline(lines, line);) segments.push_back(urlTestUnhex(line));
    return segments;
}

TEST(CloudURLTest, FormEncodingMatchesPythonAndDecodesToItself) {
    const CloudFormItems items = {
        {"code", "4/0A+b/c=d"},
        {"redirect_uri", "http://127.0.0.1:5000/cb?x=1&y"},
        {"scope", "Files.Read offline_access"},
        {"empty", ""},
        {"unicode", "\xc3\xa9t\xc3\xa9 ~*'!"},
        {"a b&c=d", "%2B%"},
    };
    const std::string encoded = cloudFormEncoded(items);
    EXPECT_EQ(encoded, pythonFormEncoding(items));
    EXPECT_EQ(encoded.find(' '), std::string::npos);
    EXPECT_NE(encoded.find("code=4%2F0A%2Bb%2Fc%3Dd"), std::string::npos) << encoded;
    EXPECT_NE(encoded.find("scope=Files.Read+offline_access"), std::string::npos) << encoded;
}

TEST(CloudURLTest, PathSegmentsStayOneSegment) {
    const struct {
        const char* id;
        const char* encoded;
    } rows[] = {
        {"0", "0"},
        {"1AbC-d_e.f~g", "1AbC-d_e.f~g"},
        {"D4648F06C91D9D3D!54927", "D4648F06C91D9D3D!54927"},
        {"a/b?c#d", "a%2Fb%3Fc%23d"},
        {"100% sure", "100%25%20sure"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"..a", "..a"},
        {"\xc3\xa9", "%C3%A9"},
        {"back\\slash", "back%5Cslash"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        // Python's split does not resolve dot segments, so the escaping of "." and ".." is pinned
        // by this comparison alone.
        EXPECT_EQ(cloudPathSegment(row.id), row.encoded);
        // Unescaped, "a/b?c#d" would add a segment and end the path at the question mark. As
        // a%2Fb%3Fc%23d it stays the third of four segments.
        const std::string url =
            cloudURL("https://api.example.com", "/2.0/folders/" + cloudPathSegment(row.id) + "/items");
        EXPECT_EQ(pythonPathSegments(url), (std::vector<std::string>{"2.0", "folders", row.id, "items"}));
    }
}

TEST(CloudURLTest, QueriesAndOrigins) {
    EXPECT_EQ(cloudURL("http://127.0.0.1:8080", "/v1/disk/resources", {{"path", "disk:/a&b=c#d"}, {"limit", "200"}}),
              "http://127.0.0.1:8080/v1/disk/resources?path=disk%3A%2Fa%26b%3Dc%23d&limit=200");
    EXPECT_EQ(cloudURL("https://oauth2.googleapis.com", "/token"), "https://oauth2.googleapis.com/token");
    EXPECT_THROW(cloudURL("not a base", "/token"), CloudAccessError);
    EXPECT_THROW(cloudURL("", "/token"), CloudAccessError);

    // A missing port becomes the scheme's default, so https with and without :443 give equal
    // origins, and scheme and host come out in lower case. Text before an @ is not part of the
    // host.
    const struct {
        const char* url;
        std::optional<CloudURLOrigin> origin;
    } rows[] = {
        {"https://graph.microsoft.com/v1.0/x?$skiptoken=1", CloudURLOrigin{"https", "graph.microsoft.com", "443"}},
        {"HTTPS://Graph.Microsoft.COM:443/", CloudURLOrigin{"https", "graph.microsoft.com", "443"}},
        {"http://127.0.0.1:5000/a", CloudURLOrigin{"http", "127.0.0.1", "5000"}},
        {"https://graph.microsoft.com@evil.example/", CloudURLOrigin{"https", "evil.example", "443"}},
        {"/relative/path", std::nullopt},
        {"https://exa mple.com/", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(cloudURLOrigin(row.url), row.origin) << row.url;
}

}  // namespace
}  // namespace tessarine
