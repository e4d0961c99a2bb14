#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessarine {

// Where PATH finds the program `name`: the first absolute folder of PATH that
// holds a regular file of that name which the caller may run. A name with a
// slash is taken as it stands when it is absolute, and refused otherwise.
std::optional<std::string> programOnPath(std::string_view name);

}  // namespace tessarine
