#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tessarine {

// A whole sysfs or proc file, read with plain system calls (these files are
// read many times a mount, so no stream machinery); none with errno set when
// it cannot be read or holds more than `limit` bytes (EFBIG).
std::optional<std::string> readSystemFile(const std::string& path, size_t limit);

// Reads from the descriptor's position to its end straight into `text`, whose
// room a caller may keep between reads (a large table is not copied again and
// again as it grows). False with errno set when a read fails.
bool readToEnd(int fd, std::string& text);

}  // namespace tessarine
