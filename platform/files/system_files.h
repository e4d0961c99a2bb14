#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine {

// A whole file, read with plain system calls (sysfs and proc files are read
// many times a mount, so no stream machinery); none with errno set when it
// cannot be read or holds more than `limit` bytes (EFBIG).
std::optional<std::string> readSystemFile(const std::string& path, size_t limit);

// Reads from the descriptor's position to its end straight into `text`, whose
// room a caller may keep between reads (a large table is not copied again and
// again as it grows). False with errno set when a read fails or the text
// would hold more than `limit` bytes (EFBIG).
bool readToEnd(int fd, std::string& text, size_t limit = SIZE_MAX);

// Calls `visit` with each line of `text` (without its newline) until it
// returns false.
template <typename Visit>
void forEachLine(std::string_view text, Visit&& visit) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (!visit(text.substr(0, end)) || end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

}  // namespace tessarine
