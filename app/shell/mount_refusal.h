#pragma once

// What the command-line mount checks before it asks for a password: a file
// that is there, named as a storage, and not mounted yet. The volume manager
// checks all of it again; here the user hears it first, in words that name
// the path.

#include <optional>
#include <string>
#include <vector>

#include "platform/files/volume_facts.h"

namespace tessarine {

// Why `path` (absolute) cannot be mounted, given the module mounts of the
// table; none when the mount may go ahead. Blocking.
std::optional<std::string> commandLineMountRefusal(const std::string& path,
                                                   const std::vector<MountEntry>& moduleMounts);

}  // namespace tessarine
