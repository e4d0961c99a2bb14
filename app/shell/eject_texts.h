#pragma once

// The command-line eject's failure texts, each naming the path typed.

#include <string>
#include <string_view>
#include <vector>

#include "platform/files/volume_facts.h"

namespace tessarine {

// No module mount is at `typedPath` or from the file there; says where it
// looked and what is mounted instead (`moduleMounts`, the table's module mounts).
std::string nothingMountedText(std::string_view typedPath, const std::vector<MountEntry>& moduleMounts);

// The file at `typedPath` is mounted at each of `mounts`.
std::string mountedMoreThanOnceText(std::string_view typedPath, const std::vector<MountEntry>& mounts);

// The eject of what `typedPath` names failed for `reason`.
std::string ejectFailedText(std::string_view typedPath, std::string_view reason);

}  // namespace tessarine
