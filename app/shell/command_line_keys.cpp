/*
 * Turns the key paths of a mount command into selections, or into one text that explains the first
 * failure. The caller gets either the full set or the text, never a partial set.
 */
#include "app/shell/command_line_keys.h"

#include <exception>

#include "app/runtime/mount_texts.h"
#include "app/shell/volume_manager_command_line.h"

namespace tessarine {
namespace {

// A selection of `path`, or none with `refusal` set.
std::optional<StorageKeyFileSelection> choose(const std::string& path, const char* role, std::string& refusal) {
    try {
        return StorageKeyFileSelection::make(path);
    } catch (...) {
        // Built inside the handler, because current_exception() is null once it has been left.
        refusal =
            quotedName(path) + " cannot be used as " + role + ": " + volumeErrorDescription(std::current_exception());
        return std::nullopt;
    }
}

}  // namespace

std::variant<CommandLineKeys, std::string> chooseCommandLineKeys(const std::vector<std::string>& keyFiles,
                                                                 const std::optional<std::string>& privateKey) {
    CommandLineKeys keys;
    std::string refusal;
    // Paths are tried in the given order and the first refusal ends the work, before the private
    // key is looked at.
    for (const std::string& path : keyFiles) {
        std::optional<StorageKeyFileSelection> selection = choose(path, "a key file", refusal);
        if (!selection) return refusal;
        keys.keyFiles.push_back(std::move(*selection));
    }
    if (privateKey) {
        keys.privateKey = choose(*privateKey, "a private key", refusal);
        if (!keys.privateKey) return refusal;
    }
    return keys;
}

}  // namespace tessarine
