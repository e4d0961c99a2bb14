#include "app/shell/mount_refusal.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/runtime/mount_texts.h"
#include "app/shell/command_line_volumes.h"
#include "engine/interface/policy/storage_url.h"

namespace tessarine {
namespace {

// The protection service flags no other file, so nothing else can be mounted.
bool hasStorageName(const std::string& path) {
    std::string extension = StorageURL::fileURL(path).pathExtension();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == "tvc" || extension == "tva";
}

}  // namespace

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
    if (!S_ISREG(file.st_mode) || !hasStorageName(target))
        return quotedName(path) +
               " is not a Tessarine storage: storages are files named .tvc (containers) or .tva (archives).";
    const std::vector<MountEntry> mounted = moduleMountsOfFile(path, moduleMounts);
    if (!mounted.empty()) return quotedName(path) + " is already mounted at " + mounted.front().mountPoint + ".";
    return std::nullopt;
}

}  // namespace tessarine
