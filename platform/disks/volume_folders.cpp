/*
 * Makes a fresh folder for a volume: the label is reduced to a usable name, the root is created
 * level by level, then numbered names are tried until one mkdir succeeds.
 */
#include "platform/disks/volume_folders.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/errors/platform_error.h"

namespace tessarine {
namespace {

constexpr int kLastVolumeFolderSuffix = 32;

[[noreturn]] void failVolumeFolder(int code) { throw PlatformError::posix(code); }

void makeVolumeFolderParents(const std::string& path) {
    if (path.empty() || path.front() != '/') failVolumeFolder(EINVAL);
    // For "/run/a" this makes "/run", then "/run/a". A level that exists already is accepted.
    for (size_t at = 1; at <= path.size();) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        if (::mkdir(path.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST) failVolumeFolder(errno);
        at = slash + 1;
    }
}

std::string volumeFolderName(const std::string& label) {
    if (label.empty() || label == "." || label == ".." || label.find('/') != std::string::npos ||
        label.find('\0') != std::string::npos)
        return "Untitled";
    return label;
}

}  // namespace

std::string newVolumeFolder(const std::string& root, const std::string& label) {
    const std::string name = volumeFolderName(label);
    makeVolumeFolderParents(root);
    for (int suffix = 1; suffix <= kLastVolumeFolderSuffix; ++suffix) {
        const std::string folder = root + "/" + (suffix == 1 ? name : name + " (" + std::to_string(suffix) + ")");
        // The mkdir itself claims the name. Testing for existence first would let two callers
        // settle on the same folder.
        if (::mkdir(folder.c_str(), 0700) == 0) return folder;
        if (errno != EEXIST) failVolumeFolder(errno);
    }
    failVolumeFolder(EEXIST);
}

}  // namespace tessarine
