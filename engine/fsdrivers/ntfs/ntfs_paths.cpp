#include "engine/fsdrivers/ntfs/ntfs_paths.h"

std::string ntfs_normalise_path(const char* path) {
    if (!path) return {};
    while (*path == '/' || *path == '\\') ++path;
    std::string normalised(path);
    for (char& c : normalised) {
        if (c == '\\') c = '/';
    }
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

bool ntfs_split_stream(const std::string& path, std::string& file, std::string& stream) {
    const size_t colon = path.rfind(':');
    if (colon == std::string::npos) {
        file = path;
        stream.clear();
        return false;
    }
    file = path.substr(0, colon);
    stream = path.substr(colon + 1);
    if (stream == "$DATA") stream.clear();
    return true;
}
