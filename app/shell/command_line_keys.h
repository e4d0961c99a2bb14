#pragma once

// The key files and the private key of a command-line mount, chosen as the
// mount prompt chooses them, so that the volume manager gets the same request.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/volumes/storage_key_file_selection.h"

namespace tessarine {

struct CommandLineKeys {
    std::vector<StorageKeyFileSelection> keyFiles;
    std::optional<StorageKeyFileSelection> privateKey;
};

// The selections of the paths (absolute), or the words of the first that
// cannot be chosen, naming it. Blocking: reads each file's identity.
std::variant<CommandLineKeys, std::string> chooseCommandLineKeys(const std::vector<std::string>& keyFiles,
                                                                 const std::optional<std::string>& privateKey);

}  // namespace tessarine
