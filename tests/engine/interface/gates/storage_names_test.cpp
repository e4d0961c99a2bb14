/*
 * Checks how a path's last component is sorted by extension: .tvc means container, .tva means
 * archive, and both count as storage. The rows list the container and storage answers, and the
 * archive answer is worked out from those two.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "base/values/storage_names.h"

namespace tessarine {
namespace {

TEST(StorageNames, ReadTheExtensionOfTheLastComponentInAnyCase) {
    const struct {
        std::string_view path;
        bool container;
        bool storage;
    } rows[] = {
        {"/a/b.tvc", true, true},
        {"/a/b.TvC", true, true},
        {"b.tvc", true, true},
        {"/a/b.tva", false, true},
        {"/a/B.TVA", false, true},
        {"/a/b.tvc/", true, true},  // trailing slashes are no component
        {"/a/b.tvc.bak", false, false},
        {"/a/b.tvcx", false, false},
        {"/a/btvc", false, false},
        {"/a.tvc/b", false, false},
        // A name whose only dot leads it has no extension, as StorageURL reads it.
        {"/a/.tvc", false, false},
        {".tva", false, false},
        {"/a/..tvc", true, true},
        {"", false, false},
        {"/", false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(hasContainerExtension(row.path), row.container) << row.path;
        EXPECT_EQ(hasStorageExtension(row.path), row.storage) << row.path;
        // Archive is storage without containers: b.tva gives true && !false, b.tvc gives true &&
        // !true.
        EXPECT_EQ(hasArchiveExtension(row.path), row.storage && !row.container) << row.path;
    }
}

}  // namespace
}  // namespace tessarine
