#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessarine {

// The regular file `name` in the folder of the running executable (links
// resolved), if there is one: a build tree and any installation prefix keep
// the programs that work together side by side.
std::optional<std::string> besideOwnExecutable(std::string_view name);

}  // namespace tessarine
