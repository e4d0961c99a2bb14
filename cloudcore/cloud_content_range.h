#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessarine {

// The byte range a server says it returned: first and last offsets (both
// inclusive) and the whole resource's size.
struct CloudHTTPContentRange {
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t total = 0;

    // "bytes first-last/total" with first <= last < total; nothing for any
    // other form, the unsatisfied-range one ("bytes */total") included.
    static std::optional<CloudHTTPContentRange> parse(std::string_view header);
    friend bool operator==(const CloudHTTPContentRange&, const CloudHTTPContentRange&) = default;
};

}  // namespace tessarine
