#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine {

// One item of a URL's query, percent-decoded; an item written without "="
// has no value.
struct URLQueryItem {
    std::string name;
    std::optional<std::string> value;
    friend bool operator==(const URLQueryItem&, const URLQueryItem&) = default;
};

// The parts of an absolute URL (RFC 3986), each as written: nothing is
// decoded or case-folded until asked for.
struct URLComponents {
    std::string scheme;
    std::optional<std::string> user;
    std::optional<std::string> host;
    std::optional<std::string> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // None for text that is no URL: no scheme, a byte a URL may not hold
    // (controls, blanks, non-ASCII, "<>\"\\^`{|}"), or a "%" without two
    // hexadecimal digits after it.
    static std::optional<URLComponents> parse(std::string_view text);
    // The query's items in order, split at "&" and decoded; "+" stays "+".
    // None without a query.
    std::optional<std::vector<URLQueryItem>> queryItems() const;
};

// The decoded absolute path of a "file" URL of this computer (no host, or
// "localhost"); none for any other URL or a path holding a NUL.
std::optional<std::string> localFilePath(std::string_view url);

// Every byte but RFC 3986's unreserved ones and "/" written "%XY" in upper-case
// hexadecimal ("+" too): decoding gives back exactly the bytes.
std::string percentEncoded(std::string_view text);

// Every "%XY" turned into its byte; none for a "%" without two hexadecimal digits.
std::optional<std::string> percentDecoded(std::string_view text);

}  // namespace tessarine
