#include "engine/fsdrivers/ntfs/ntfs_paths.h"

#include <algorithm>
#include <cstring>

std::string ntfs_normalise_path(const char* path) {
    if (!path) return {};
    const bool slashes = std::strchr(path, '/') != nullptr;
    while (*path == '/' || (!slashes && *path == '\\')) ++path;
    std::string normalised(path);
    if (!slashes) std::replace(normalised.begin(), normalised.end(), '\\', '/');
    while (!normalised.empty() && normalised.back() == '/') normalised.pop_back();
    return normalised;
}

void ntfs_split_parent(const std::string& path, std::string& parent, std::string& name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        parent.clear();
        name = path;
    } else {
        parent = path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

bool ntfs_name_can_be_made(const std::string& name) {
    return !name.empty() && name.find_first_of(":\\") == std::string::npos;
}
