/*
 * Tables of cases for two functions that work on path text: one normalizes a path, the other gives
 * the part of a path below a root. Neither needs the named folders to exist.
 */
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "platform/files/path_names.h"

namespace tessarine {
namespace {

TEST(PathNames, NormalizedByTheirTextAlone) {
    // Going up from "/" stays at "/", so "/a/../../b" becomes "/b", while a relative path keeps
    // the steps it cannot cancel, so "a/../../b" becomes "../b". A relative path that cancels out
    // is ".", but an empty one stays empty. Names such as "..." are ordinary.
    const std::pair<const char*, const char*> cases[] = {
        {"/a/./b//c/", "/a/b/c"},
        {"/a/../../b", "/b"},
        {"a/../../b", "../b"},
        {"/", "/"},
        {"", ""},
        {"//x/.", "/x"},
        {"/Volumes//Data/./x/../", "/Volumes/Data"},
        {"/..", "/"},
        {"a/../..", ".."},
        {"../../b", "../../b"},
        {"./", "."},
        {"a/..", "."},
        {"//", "/"},
        {".", "."},
        {"a/../../b", "../b"},
        {"/../a", "/a"},
        {"/a/./b/", "/a/b"},
        {"a//b/", "a/b"},
        {"/Volumes/X/../Y", "/Volumes/Y"},
        {"/a/.../.b/..c", "/a/.../.b/..c"},
    };
    for (const auto& [path, normal] : cases) EXPECT_EQ(normalizePath(path), normal) << path;
}

TEST(PathNames, InsideARootByTheirBytes) {
    const std::optional<std::string> none;
    // A result starts with a slash and is "/" for the root itself. Dots are resolved first, so
    // "/Volumes/X/.." is outside. An empty path or root gives none, as does mixing absolute with
    // relative.
    const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
        {"/Volumes/X/a/b", "/Volumes/X", "/a/b"},
        {"/Volumes/X", "/Volumes/X/", "/"},
        {"/Volumes/X/./a/../b", "/Volumes/X", "/b"},
        {"/Volumes/XY/a", "/Volumes/X", none},
        {"/Volumes/X/..", "/Volumes/X", none},
        {"/volumes/x/a", "/Volumes/X", none},
        {"/a/b", "/", "/a/b"},
        {"/", "/", "/"},
        {"", "/", none},
        {"/Volumes/X/a", "", none},
        {"a/b", "a", "/b"},
        {"a/b", "/", none},
        {"/a/b", "a", none},
        // Canonically equivalent spellings name different folders.
        {"/Volumes/Cafe\u0301/a", "/Volumes/Caf\u00e9", none},
        {"/Volumes/Caf\u00e9/a", "/Volumes/Cafe\u0301", none},
        {"/Volumes/Caf\u00e9/Ne\u0301e", "/Volumes/Caf\u00e9", "/Ne\u0301e"},
        {"/\u212A/a", "/K", none},
    };
    for (const auto& [path, root, expected] : cases)
        EXPECT_EQ(relativePath(path, root), expected) << path << " under " << root;
}

}  // namespace
}  // namespace tessarine
