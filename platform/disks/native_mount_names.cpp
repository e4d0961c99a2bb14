/*
 * Builds the numbered folder names from one base name, refusing a base that is no single path
 * component.
 */
#include "platform/disks/native_mount_names.h"

#include <cerrno>

#include "base/errors/platform_error.h"

namespace tessarine::TVCNativeMountNames {

std::vector<std::string> components(std::string_view base) {
    if (base.empty() || base == "." || base == ".." || base.find('/') != std::string_view::npos ||
        base.find('\0') != std::string_view::npos)
        throw PlatformError::posix(EINVAL);
    std::vector<std::string> names;
    for (int i = 1; i <= maximumVolumes; ++i) {
        std::string name(base);
        if (i > 1) name += " (" + std::to_string(i) + ")";
        // A base of 251 bytes yields nine names: " (9)" makes 255 bytes, " (10)" would make 256.
        if (name.size() > 255) break;
        names.push_back(std::move(name));
    }
    if (names.empty()) throw PlatformError::posix(ENAMETOOLONG);
    return names;
}

}  // namespace tessarine::TVCNativeMountNames
