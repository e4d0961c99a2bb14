/*
 * Parses a Content-Range value by cutting it at its single slash and single dash, then checks the
 * three numbers against one another before returning them.
 */
#include "cloudcore/cloud_content_range.h"

#include "cloudcore/cloud_json_values.h"

namespace tessarine {
namespace {

bool isRangeSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<CloudHTTPContentRange> CloudHTTPContentRange::parse(std::string_view header) {
    while (!header.empty() && isRangeSpace(header.front())) header.remove_prefix(1);
    while (!header.empty() && isRangeSpace(header.back())) header.remove_suffix(1);
    if (!header.starts_with("bytes ")) return std::nullopt;
    header.remove_prefix(6);
    const size_t slash = header.find('/');
    if (slash == std::string_view::npos || header.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view span = header.substr(0, slash);
    const size_t dash = span.find('-');
    if (dash == std::string_view::npos || span.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
    const std::optional<uint64_t> total = cloudUnsignedDecimal(header.substr(slash + 1));
    const std::optional<uint64_t> first = cloudUnsignedDecimal(span.substr(0, dash));
    const std::optional<uint64_t> last = cloudUnsignedDecimal(span.substr(dash + 1));
    // "bytes 0-99/200" gives 0, 99 and 200, a span of 100 bytes. "bytes 0-200/200" is refused,
    // because the last offset of 200 bytes is 199. A total of zero has no valid offset at all.
    if (!total || *total == 0 || !first || !last || *first > *last || *last >= *total) return std::nullopt;
    return CloudHTTPContentRange{*first, *last, *total};
}

}  // namespace tessarine
