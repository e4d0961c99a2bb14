/*
 * Escapes caller text into URL components, joins them into request URLs, and reduces URLs to
 * origins that can be compared. cloudPathSegment and cloudFormEncoded escape byte by byte through
 * appendEscape. cloudURL joins strings itself and uses libcurl's parser only as a check, while
 * cloudURLOrigin reads its parts back out of that parser. Parser handles are held by OwnedCurlURL,
 * so they are released on each return and throw.
 */
#include "cloudcore/cloud_url.h"

#include <curl/curl.h>

#include <memory>

#include "base/values/ascii_case.h"
#include "cloudcore/cloud_access_error.h"

namespace tessarine {
namespace {

bool isUnreservedByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// RFC 3986 pchar without "%": unreserved, sub-delims, ":" and "@".
bool isSegmentByte(unsigned char c) {
    return isUnreservedByte(c) || std::string_view("!$&'()*+,;=:@").find(char(c)) != std::string_view::npos;
}

void appendEscape(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    // The high four bits pick the first digit and the low four the second: 0xE9 takes kHex[14] and
    // kHex[9], giving "%E9". The byte must be unsigned, since a negative char would index before
    // the table.
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
}

void appendFormComponent(std::string& out, std::string_view text) {
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        if (isUnreservedByte(c)) {
            out += byte;
        } else if (c == ' ') {
            out += '+';
        } else {
            appendEscape(out, c);
        }
    }
}

struct CurlURLDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using OwnedCurlURL = std::unique_ptr<CURLU, CurlURLDeleter>;

std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
    // libcurl allocates the text it hands back, so it is copied first and then given to curl_free.
    std::string value(text);
    curl_free(text);
    return value;
}

}  // namespace

std::string cloudPathSegment(std::string_view text) {
    std::string out;
    const bool dotSegment = text == "." || text == "..";
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        // A "%" is not a segment byte, so text that is already escaped is escaped again: "a%2Fb"
        // becomes "a%252Fb".
        if (isSegmentByte(c) && !dotSegment) {
            out += byte;
        } else {
            appendEscape(out, c);
        }
    }
    return out;
}

std::string cloudFormEncoded(const CloudFormItems& items) {
    std::string out;
    for (const auto& [name, value] : items) {
        // Each item adds at least its "=", so out is empty only before the first item, even when
        // that item's name and value are both empty.
        if (!out.empty()) out += '&';
        appendFormComponent(out, name);
        out += '=';
        appendFormComponent(out, value);
    }
    return out;
}

std::string cloudURL(const std::string& base, const std::string& path, const CloudFormItems& query) {
    // Built here and checked by the parser: libcurl would rewrite the escapes in lower case.
    const std::string url = query.empty() ? base + path : base + path + "?" + cloudFormEncoded(query);
    const OwnedCurlURL parsed(curl_url());
    // The search starts after base, and a hit inside path means the path would be cut short. With
    // a 9-byte base and path "/a?b", the hit at 11 is below 13 and throws; with path "/a" and a
    // query, the hit at 11 is not below 11 and passes.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        url.find_first_of("?#", base.size()) < base.size() + path.size())
        throw CloudAccessError::invalidHTTPResponse();
    return url;
}

std::optional<CloudURLOrigin> cloudURLOrigin(const std::string& url) {
    const OwnedCurlURL parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    std::optional<std::string> scheme = urlPart(parsed.get(), CURLUPART_SCHEME);
    std::optional<std::string> host = urlPart(parsed.get(), CURLUPART_HOST);
    std::optional<std::string> port = urlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return CloudURLOrigin{asciiLowercased(*scheme), asciiLowercased(*host), std::move(*port)};
}

}  // namespace tessarine
