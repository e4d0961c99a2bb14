#include "app/shell/mount_refusal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/runtime/mount_texts.h"
#include "app/shell/command_line_volumes.h"
#include "base/values/storage_names.h"

namespace tessarine {

std::optional<std::string> commandLineMountRefusal(const std::string& path,
                                                   const std::vector<MountEntry>& moduleMounts) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return quotedName(path) + " does not exist.";
        return quotedName(path) + " cannot be opened: " + std::strerror(errno);
    }
    if (S_ISDIR(file.st_mode)) return quotedName(path) + " is a folder, not a Tessarine storage.";
    // A link is judged by the file it leads to, as the protection service judges it.
    char* real = ::realpath(path.c_str(), nullptr);
    const std::string target = real ? real : path;
    std::free(real);
    // The protection service flags no other file, so nothing else can be mounted.
    if (!S_ISREG(file.st_mode) || !hasStorageExtension(target))
        return quotedName(path) +
               " is not a Tessarine storage: storages are files named .tvc (containers) or .tva (archives).";
    const std::vector<MountEntry> mounted = moduleMountsOfFile(path, moduleMounts);
    if (!mounted.empty()) return quotedName(path) + " is already mounted at " + mounted.front().mountPoint + ".";
    return std::nullopt;
}

}  // namespace tessarine
