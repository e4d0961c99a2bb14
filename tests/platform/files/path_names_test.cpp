#include <gtest/gtest.h>

#include "platform/files/path_names.h"

namespace tessarine {
namespace {

TEST(PathNames, NormalizedByTheirTextAlone) {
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
    };
    for (const auto& [path, normal] : cases) EXPECT_EQ(normalizePath(path), normal) << path;
}

}  // namespace
}  // namespace tessarine
