#pragma once

// The URLs of cloud requests, parsed and built with libcurl's URL API. Values
// from callers or answers travel as single percent-encoded components, so
// none of them can add a path segment, a query item or a fragment.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarine {

// Name and value pairs of a query or form body, in the order they are sent.
using CloudFormItems = std::vector<std::pair<std::string, std::string>>;

// The text as one path segment: what RFC 3986 allows in a segment stays as it
// is (so provider-issued identifiers pass unchanged), everything else becomes
// %XX; "." and ".." are encoded whole, so that no one removes them as dot segments.
std::string cloudPathSegment(std::string_view text);

// The items by the application/x-www-form-urlencoded rules: ALPHA, DIGIT and
// "-._~" as they are, a space as "+", every other byte as %XX; "=" between
// name and value, "&" between items.
std::string cloudFormEncoded(const CloudFormItems& items);

// base + path with the encoded items as its query (none when there are no
// items). Throws CloudAccessError::invalidHTTPResponse when that is no
// absolute URL, or when the path would end before its end ("?", "#").
std::string cloudURL(const std::string& base, const std::string& path, const CloudFormItems& query = {});

// Scheme and host in lower case, and the port (the scheme's default when none
// is written), of an absolute URL; nothing for text that does not parse as one.
struct CloudURLOrigin {
    std::string scheme;
    std::string host;
    std::string port;
    friend bool operator==(const CloudURLOrigin&, const CloudURLOrigin&) = default;
};
std::optional<CloudURLOrigin> cloudURLOrigin(const std::string& url);

}  // namespace tessarine
