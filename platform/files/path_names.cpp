/*
 * Takes slash paths apart and rebuilds them as text; absoluteInWorkingDirectory alone asks the
 * system for something, the working folder. relativePath rests on normalizePath, with isNormalPath
 * as its shortcut: a wrong yes there would compare unnormalized text, while a needless no costs
 * only a copy.
 */
#include "platform/files/path_names.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tessarine {
namespace {

// Whether normalizePath leaves the path as it is: not empty, no empty, "." or
// ".." piece, no slash at the end but that of "/".
bool isNormalPath(std::string_view path) {
    if (path == "/") return true;
    if (path.empty() || path.back() == '/') return false;
    for (size_t at = path.front() == '/' ? 1 : 0; at <= path.size();) {
        const size_t slash = std::min(path.find('/', at), path.size());
        const std::string_view piece = path.substr(at, slash - at);
        // A leading ".." of a relative path would survive normalizePath as well; answering false
        // merely sends it through the copy.
        if (piece.empty() || piece == "." || piece == "..") return false;
        at = slash + 1;
    }
    return true;
}

}  // namespace

std::string normalizePath(std::string_view path) {
    bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string_view> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(at, slash - at);
        at = slash + 1;
        if (part.empty() || part == ".") continue;
        // "/a/../../b" becomes "/b", since nothing lies above the root, but "a/../../b" becomes
        // "../b": a relative path has to keep the steps that climb out of it.
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    // "/.." ends here as "/", "a/.." as "." and "" as "".
    if (parts.empty()) return absolute ? "/" : path.empty() ? "" : ".";
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

std::optional<std::string> relativePath(std::string_view path, std::string_view root) {
    // Most callers pass normal paths: those are compared without copies.
    std::string pathCopy, rootCopy;
    // The views may point into the two copies, so those are declared first and must live until the
    // return.
    const std::string_view normalPath = isNormalPath(path) ? path : (pathCopy = normalizePath(path));
    const std::string_view normalRoot = isNormalPath(root) ? root : (rootCopy = normalizePath(root));
    if (normalRoot.empty()) return std::nullopt;
    if (normalPath == normalRoot) return "/";
    // Handled apart because this root already ends in the slash that the test below expects to
    // find after it.
    if (normalRoot == "/") {
        if (normalPath.starts_with('/')) return std::string(normalPath);
        return std::nullopt;
    }
    // The size test keeps the index in range, and the slash test keeps siblings out: under
    // "/mnt/a", "/mnt/a/b" gives "/b", while "/mnt/ab" is outside.
    if (normalPath.size() > normalRoot.size() && normalPath.starts_with(normalRoot) &&
        normalPath[normalRoot.size()] == '/')
        return std::string(normalPath.substr(normalRoot.size()));
    return std::nullopt;
}

std::string parentDirectory(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // The last slash counts even at the end of the path: "/a/b/" gives "/a/b".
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
    // lexically_normal keeps a slash at the end ("/a/b/." becomes "/a/b/"), so it is cut here.
    return withoutTrailingSlashes(normal);
}

bool isSingleComponentName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace tessarine
