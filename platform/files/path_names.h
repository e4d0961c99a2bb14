#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessarine {

// The slash path with empty and "." components dropped and ".." components
// resolved against the ones before them, by its text alone: no link is
// followed. A leading "/" stays; a relative path that comes to nothing is ".",
// an empty one stays empty.
std::string normalizePath(std::string_view path);

// Where `path` lies inside `root`, both normalized first: "/" for the root
// itself, else the rest of the path from the "/" that follows the root (the
// whole path under "/"); none outside it, and none for an empty root. Names
// compare as bytes, as the kernel names folders: canonically equivalent
// spellings are different folders, and a sibling whose name merely begins
// with the root's last name is outside.
std::optional<std::string> relativePath(std::string_view path, std::string_view root);

// Whether `name` names one entry of a folder and nothing else: not empty,
// "." or "..", and without "/" or NUL.
bool isSingleComponentName(std::string_view name);

// The folder part of a path as the kernel resolves it: "/" for "/name", "."
// for a bare name.
std::string parentDirectory(const std::string& path);

// `path` without its trailing slashes ("/" stays "/").
std::string withoutTrailingSlashes(std::string path);

// `path` as the caller typed it, made absolute against the working folder
// and without "." and ".." steps; symbolic links are left as they are. An
// empty path stays empty; an absolute one is only normalised.
std::string absoluteInWorkingDirectory(const std::string& path);

}  // namespace tessarine
