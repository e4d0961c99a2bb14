/*
 * Checks what becomes of an open file whose name is removed or taken over by another: its bytes
 * are kept in the storage under a hidden aside name until the last close or the unmount. Each test
 * fills a FakeSession, acts on it through the volume's calls, then compares two views, what the
 * volume lists and what the storage really holds. The prefix is spelled out here, so it has to
 * match the one the volume uses.
 */
#include <gtest/gtest.h>

#include "tests/fsextension/volume_harness.h"

namespace fsextension_test {
namespace {

constexpr const char* kAsidePrefix = ".tessarine-replaced-";

// Paths of the fake storage under a hidden aside name.
std::vector<std::string> asidePaths(FakeSession& session) {
    // The paths are copied out under the lock, so callers can walk the result after it is
    // released.
    std::lock_guard lock(session.mutex);
    std::vector<std::string> found;
    for (auto& [path, node] : session.nodes)
        if (path.find(kAsidePrefix) != std::string::npos) found.push_back(path);
    return found;
}

std::vector<std::string> listedNames(VolumeFixture& f, ItemRef directory) {
    RecordingPacker packer;
    EXPECT_TRUE(f.enumerate(directory, kDirectoryCookieInitial, 0, packer).ok());
    std::vector<std::string> names;
    for (auto& entry : packer.entries) names.push_back(entry.name);
    return names;
}

std::string readThrough(VolumeFixture& f, ItemRef item) {
    std::string text;
    EXPECT_TRUE(f.read(item, 0, 4096, &text).ok());
    return text;
}

std::shared_ptr<TessarineItem> created(VolumeFixture& f, const std::string& name, ItemRef directory) {
    auto made = f.create(name, ItemType::file, directory);
    EXPECT_TRUE(made.ok()) << name;
    // A refused create gives null after the failed expectation, so callers assert the pointer
    // before they use it.
    return made.ok() ? std::dynamic_pointer_cast<TessarineItem>(made.value().item) : nullptr;
}

TEST(VolumeMovedAside, AnOpenFileKeepsItsItemWhenItsNameIsRemovedOrReplaced) {
    VolumeFixture f;
    f.session->addDirectory("/d");
    f.session->addFile("/d/a", "alpha-old");
    f.session->addFile("/d/b", "bravo");
    f.session->addFile("/d/c", "charlie");
    auto d = f.item("d");

    // Removed and made again: the old item writes and reads its own bytes.
    auto old = f.item("a", d);
    ASSERT_TRUE(f.open(old, kOpenModeRead | kOpenModeWrite).ok());
    ASSERT_TRUE(f.remove(old, d).ok());
    auto fresh = created(f, "a", d);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->id, old->id);
    ASSERT_TRUE(f.write(fresh, 0, "alpha-new").ok());
    // Two bytes over the start of "alpha-old" give "XYpha-old", while /d/a keeps "alpha-new": the
    // old item no longer writes by its former path.
    EXPECT_EQ(f.write(old, 0, "XY").value(), 2u);
    EXPECT_EQ(f.session->contents("/d/a"), "alpha-new");
    EXPECT_EQ(readThrough(f, old), "XYpha-old");

    // Replaced by a rename: the old descriptor reads the replaced bytes, the
    // name the moved file's, and the moved file's writes land under the name.
    auto b = f.item("b", d);
    auto c = f.item("c", d);
    ASSERT_TRUE(f.open(b, kOpenModeRead).ok());
    ASSERT_TRUE(f.open(c, kOpenModeRead | kOpenModeWrite).ok());
    ASSERT_TRUE(f.rename(c, d, "b", d, b).ok());
    EXPECT_EQ(readThrough(f, b), "bravo");
    EXPECT_EQ(f.item("b", d)->id, c->id);
    ASSERT_TRUE(f.write(c, 0, "C").ok());
    EXPECT_EQ(f.session->contents("/d/b"), "Charlie");

    // No listing shows what was moved aside, which lies at the root.
    EXPECT_EQ(listedNames(f, d), (std::vector<std::string>{"a", "b"}));
    for (auto& name : listedNames(f, f.root())) EXPECT_EQ(name.find(kAsidePrefix), std::string::npos) << name;
    EXPECT_EQ(asidePaths(*f.session).size(), 2u);
    // A last slash at index 0 means the path has no folder in it, so the file sits directly in the
    // root.
    for (auto& path : asidePaths(*f.session)) EXPECT_EQ(path.rfind('/'), 0u) << path;

    // Each goes at its last close.
    ASSERT_TRUE(f.open(old, kOpenModeRead).ok());
    // The item has been opened twice by now, so the first close leaves both aside files in place
    // and the second lets its own go.
    ASSERT_TRUE(f.close(old).ok());
    EXPECT_EQ(asidePaths(*f.session).size(), 2u);
    ASSERT_TRUE(f.close(old).ok());
    ASSERT_TRUE(f.close(b).ok());
    EXPECT_TRUE(asidePaths(*f.session).empty());
    ASSERT_TRUE(f.close(c).ok());
    EXPECT_EQ(f.session->contents("/d/b"), "Charlie");
    EXPECT_EQ(f.session->openHandleCount(), 0u);
}

TEST(VolumeMovedAside, ItsDirectoryMayGoAndTheUnmountDeletesIt) {
    VolumeFixture f;
    f.session->addDirectory("/d");
    f.session->addFile("/d/e", "echo");
    auto d = f.item("d");
    auto e = f.item("e", d);
    ASSERT_TRUE(f.open(e, kOpenModeRead).ok());
    ASSERT_TRUE(f.remove(e, d).ok());
    // Succeeds although e is still open: its bytes have left /d, so the folder counts as empty.
    ASSERT_TRUE(f.remove(d).ok());
    EXPECT_FALSE(f.session->has("/d"));
    EXPECT_EQ(readThrough(f, e), "echo");
    ASSERT_EQ(asidePaths(*f.session).size(), 1u);
    // No close comes before this, so the unmount has to release the open handle as well as delete
    // the file.
    ASSERT_TRUE(f.unmount().ok());
    EXPECT_TRUE(asidePaths(*f.session).empty());
    EXPECT_EQ(f.session->openHandleCount(), 0u);
}

TEST(VolumeMovedAside, WhatAnEarlierMountLeftIsHiddenAndClearedFromTheRoot) {
    auto session = std::make_shared<FakeSession>();
    session->addFile("/.tessarine-replaced-7-1", "left");
    session->addDirectory("/d");
    session->addFile("/d/.tessarine-replaced-7-2", "left");
    // The leftovers must be in the storage before this line, because the clearing happens while
    // the fixture brings the volume up.
    VolumeFixture f(session);
    EXPECT_FALSE(session->has("/.tessarine-replaced-7-1"));
    EXPECT_TRUE(f.logged("removed a file an earlier mount left aside"));
    EXPECT_TRUE(listedNames(f, f.item("d")).empty());

    auto readOnly = std::make_shared<FakeSession>(true);
    readOnly->addFile("/.tessarine-replaced-7-1", "left");
    VolumeFixture g(readOnly);
    // A read-only mount leaves the file in the storage and just keeps it out of the listing.
    EXPECT_TRUE(readOnly->has("/.tessarine-replaced-7-1"));
    EXPECT_TRUE(listedNames(g, g.root()).empty());
}

}  // namespace
}  // namespace fsextension_test
