#pragma once

#include <string>

namespace tessarine {

// The per-user runtime directory: $XDG_RUNTIME_DIR/tessarine, else
// /dev/shm/tessarine-<uid>. Made with mode 0700 when missing; refused (an
// errno, EPERM) unless it is a directory owned by the caller and not a link.
// Answers 0 and the path, or an error number.
int runtimeDirectory(std::string& path);

// A subdirectory of the runtime directory ("hosts"), made as above.
int runtimeSubdirectory(const std::string& name, std::string& path);

}  // namespace tessarine
