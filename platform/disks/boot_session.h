#pragma once

#include <optional>
#include <string>

namespace tessarine {

inline constexpr const char* kBootIDPath = "/proc/sys/kernel/random/boot_id";

// The kernel's identifier of the current boot, upper-cased: the file must
// hold exactly 36 characters and a line feed, otherwise none. A file that
// cannot be read throws std::system_error with the error number.
std::optional<std::string> readBootID(const char* path = kBootIDPath);

}  // namespace tessarine
