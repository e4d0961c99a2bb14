#include "platform/files/path_names.h"

#include <filesystem>
#include <system_error>

namespace tessarine {

std::string parentDirectory(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string absoluteInWorkingDirectory(const std::string& path) {
    if (path.empty()) return path;
    std::error_code failure;
    std::filesystem::path absolute = std::filesystem::absolute(path, failure);
    // Without a working folder (removed under the caller) only the typed path is left.
    if (failure) return path;
    std::string normal = absolute.lexically_normal().string();
    return withoutTrailingSlashes(normal);
}

}  // namespace tessarine
