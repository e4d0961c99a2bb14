/*
 * Judges a path by its text alone, without touching the file system or resolving links.
 */
#include "engine/creation/exfat_diagnostic_root.h"

namespace tessarine::exfat_copy_diagnostic {

bool validRootSyntax(std::string_view root, std::string_view mountRoot) {
    if (root.size() > 1024 || root.find('\0') != std::string_view::npos) return false;
    if (mountRoot.empty() || mountRoot.front() != '/' || mountRoot.back() == '/') return false;
    // A root equal to the mount root leaves an empty remainder, which fails here before the next
    // substr could start past the end and throw.
    if (!root.starts_with(mountRoot) || root.substr(mountRoot.size()).substr(0, 1) != "/") return false;
    // What follows the mount root must be exactly two names.
    const std::string_view rest = root.substr(mountRoot.size() + 1);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view volume = rest.substr(0, slash);
    const std::string_view directory = rest.substr(slash + 1);
    if (volume.empty() || volume == "." || volume == "..") return false;
    if (directory.find('/') != std::string_view::npos) return false;
    // The prefix has 21 characters, so the minimum of 22 demands at least one character of suffix.
    return directory.starts_with(kRootDirectoryPrefix) && directory.size() >= 22 && directory.size() <= 96;
}

}  // namespace tessarine::exfat_copy_diagnostic
