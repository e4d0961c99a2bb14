/*
 * Finds a neighbouring program by resolving /proc/self/exe, cutting the result after its last
 * slash and appending the name: /opt/t/bin/a and "b" give /opt/t/bin/b.
 */
#include "platform/files/own_executable.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace tessarine {

std::optional<std::string> besideOwnExecutable(std::string_view name) {
    char self[PATH_MAX];
    if (!::realpath("/proc/self/exe", self)) return std::nullopt;
    std::string path(self);
    path = path.substr(0, path.rfind('/') + 1);
    path.append(name);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return path;
}

}  // namespace tessarine
