/*
 * Scans the headers in order for a case-insensitive name match; comparing lengths first keeps a
 * mere prefix from matching.
 */
#include "cloudcore/cloud_http_types.h"

#include <strings.h>

namespace tessarine {

std::optional<std::string> cloudHTTPHeaderValue(const CloudHTTPHeaders& headers, std::string_view name) {
    for (const auto& [field, value] : headers) {
        if (field.size() == name.size() && ::strncasecmp(field.data(), name.data(), name.size()) == 0) return value;
    }
    return std::nullopt;
}

}  // namespace tessarine
