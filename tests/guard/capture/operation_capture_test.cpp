/*
 * Runs StorageGuardOperationCapture against real files in a temporary folder and checks what it
 * holds, what it refuses and when it lets go. Each fixture test starts with folders a and b and
 * the file a/x.tvc, builds a spec with operationSpec and passes it to the fixture's capture, which
 * leaves the reason for a refusal in error. Expected nodes come from lstat, and leaks are found by
 * comparing counts of open descriptors. Because anchors are closed on another thread, a count
 * taken around a released capture needs drainAnchorRetirement first. The last test covers the path
 * string helpers without touching the disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "guard/capture/captured_storage.h"
#include "guard/capture/operation_capture.h"
#include "tests/support/loop_mount.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using testing::TemporaryFolder;
using CaptureAction = StorageGuardOperationSpec::Action;
using CaptureFailure = StorageGuardOperationFailure;

StorageGuardOperationSpec operationSpec(CaptureAction action, std::string source,
                                        std::optional<std::string> destination = std::nullopt) {
    StorageGuardOperationSpec spec;
    spec.action = action;
    spec.sourcePath = std::move(source);
    spec.destinationPath = std::move(destination);
    return spec;
}

// Creates the file, or cuts an existing one down to the single byte. The temporary stream is
// closed before the function returns.
void touchFile(const std::string& path) { std::ofstream(path) << "x"; }

// lstat does not follow a link in the last component, so a path ending in a symlink would give the
// link's own node. Links in the parent folders are still followed.
StorageGuardNodeID nodeAt(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino), 0, 0};
}

// The iterator holds a descriptor on the folder it lists, so the result is higher than it was
// before the call. Every call has the same surplus, so only differences between two counts mean
// anything.
int openDescriptorCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

class OperationCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder.path().empty());
        // Captured paths are expected with symlinks resolved. The temporary folder's own path may
        // run through one, so expectations are built on this form.
        canonical = std::filesystem::canonical(folder.path()).string();
        ASSERT_EQ(::mkdir(folder.file("a").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(folder.file("b").c_str(), 0755), 0);
        touchFile(folder.file("a/x.tvc"));
    }
    std::shared_ptr<const StorageGuardOperationCapture> capture(const StorageGuardOperationSpec& spec) {
        // Cleared on each call, so a failure left by an earlier row cannot satisfy the check of a
        // later one.
        error = {};
        return StorageGuardOperationCapture::capture(spec, error);
    }

    TemporaryFolder folder;
    std::string canonical;
    StorageGuardOperationCaptureError error;
};

TEST_F(OperationCaptureTest, BuildsTheSpecFromWhatItHoldsOpen) {
    touchFile(folder.file("b/old.tvc"));
    // The first row goes through this link, yet its expected path and parent name the real folder
    // a.
    ASSERT_EQ(::symlink(folder.file("a").c_str(), folder.file("link").c_str()), 0);
    struct Row {
        const char* name;
        StorageGuardOperationSpec spec;
        std::string sourcePath;
        std::optional<std::string> destinationPath;
        bool replaced;
    };
    const Row rows[] = {
        {"delete through a symlinked parent", operationSpec(CaptureAction::delete_, folder.file("link/x.tvc")),
         canonical + "/a/x.tvc", std::nullopt, false},
        {"rename to a free name", operationSpec(CaptureAction::rename, folder.file("a/x.tvc"), folder.file("b/y.tvc")),
         canonical + "/a/x.tvc", canonical + "/b/y.tvc", false},
        {"rename onto a storage file",
         operationSpec(CaptureAction::rename, folder.file("a/x.tvc"), folder.file("b/old.tvc")), canonical + "/a/x.tvc",
         canonical + "/b/old.tvc", true},
        {"trash into a folder", operationSpec(CaptureAction::trash, folder.file("a/x.tvc"), folder.file("b/")),
         canonical + "/a/x.tvc", canonical + "/b", false},
    };
    // All rows can share one set of files because capturing a rename, delete or trash does not
    // carry it out. Each capture is released at the end of its turn.
    for (const Row& row : rows) {
        const auto held = capture(row.spec);
        ASSERT_TRUE(held) << row.name;
        EXPECT_EQ(held->spec.sourcePath, row.sourcePath) << row.name;
        EXPECT_EQ(held->spec.destinationPath, row.destinationPath) << row.name;
        EXPECT_EQ(held->spec.source, nodeAt(canonical + "/a/x.tvc")) << row.name;
        EXPECT_EQ(held->spec.sourceParent, nodeAt(canonical + "/a")) << row.name;
        // Only the rename onto b/old.tvc has a replacement. The trash row names an existing folder
        // too, but as the place to move into, so it has none.
        EXPECT_EQ(held->spec.replacement.has_value(), row.replaced) << row.name;
        if (row.replaced) {
            EXPECT_EQ(*held->spec.replacement, nodeAt(canonical + "/b/old.tvc"));
        }
        // The frozen set reaches up to the root directory and also takes in the source file
        // itself.
        EXPECT_TRUE(held->frozen.contains(nodeAt("/"))) << row.name;
        EXPECT_TRUE(held->frozen.contains(held->spec.source)) << row.name;
        EXPECT_TRUE(held->revalidate()) << row.name;
    }
}

TEST_F(OperationCaptureTest, RefusesWhatIsNotAPlainStorageFile) {
    touchFile(folder.file("a/notes.txt"));
    touchFile(folder.file("b/old.tvc"));
    // The link's target is a valid storage file, so the refusal can only come from the link
    // itself.
    ASSERT_EQ(::symlink(folder.file("a/x.tvc").c_str(), folder.file("a/alias.tvc").c_str()), 0);
    ASSERT_EQ(::symlink(folder.file("b/old.tvc").c_str(), folder.file("b/alias.tvc").c_str()), 0);
    ASSERT_EQ(::mkdir(folder.file("b/dir.tvc").c_str(), 0755), 0);
    struct Row {
        const char* name;
        StorageGuardOperationSpec spec;
        CaptureFailure failure;
    };
    const Row rows[] = {
        {"relative source", operationSpec(CaptureAction::delete_, "a/x.tvc"), CaptureFailure::invalidSelection},
        {"symlinked source", operationSpec(CaptureAction::delete_, folder.file("a/alias.tvc")),
         CaptureFailure::invalidSelection},
        {"rename onto a symlink",
         operationSpec(CaptureAction::rename, folder.file("a/x.tvc"), folder.file("b/alias.tvc")),
         CaptureFailure::invalidSelection},
        {"rename onto a folder", operationSpec(CaptureAction::rename, folder.file("a/x.tvc"), folder.file("b/dir.tvc")),
         CaptureFailure::invalidSelection},
        {"no storage name", operationSpec(CaptureAction::delete_, folder.file("a/notes.txt")),
         CaptureFailure::invalidSelection},
        {"no storage name on either side",
         operationSpec(CaptureAction::rename, folder.file("a/notes.txt"), folder.file("b/n.txt")),
         CaptureFailure::invalidSelection},
        {"missing source", operationSpec(CaptureAction::delete_, folder.file("a/gone.tvc")), CaptureFailure::changed},
        {"missing parent", operationSpec(CaptureAction::delete_, folder.file("nowhere/x.tvc")),
         CaptureFailure::invalidSelection},
        {"delete with a destination", operationSpec(CaptureAction::delete_, folder.file("a/x.tvc"), folder.file("b")),
         CaptureFailure::invalidSelection},
        {"rename without one", operationSpec(CaptureAction::rename, folder.file("a/x.tvc")),
         CaptureFailure::invalidSelection},
        {"rename onto itself", operationSpec(CaptureAction::rename, folder.file("a/x.tvc"), folder.file("a/x.tvc")),
         CaptureFailure::invalidSelection},
    };
    // Taken after the files are set up and before the first capture, so a descriptor kept by any
    // refused row shows up in the later count.
    const int before = openDescriptorCount();
    for (const Row& row : rows) {
        EXPECT_FALSE(capture(row.spec)) << row.name;
        EXPECT_EQ(error.failure, row.failure) << row.name;
    }
    // A refused capture closes what it opened at once.
    EXPECT_EQ(openDescriptorCount(), before);
    // Renaming any file onto an existing storage file is managed too.
    EXPECT_TRUE(capture(operationSpec(CaptureAction::rename, folder.file("a/notes.txt"), folder.file("b/old.tvc"))));
}

TEST_F(OperationCaptureTest, ChainsOf256DirectoriesReachTheRootAndNoLonger) {
    // The folder's own chain: "/", "/tmp" and the folder itself.
    const size_t own = absolutePathComponents(canonical)->size() + 1;
    std::string deepest = canonical;
    // Adds directories until the chain, root included, has exactly the maximum length. For a
    // folder /tmp/f, own is 2 + 1 = 3, so with a limit of 256 the loop creates 253 more.
    for (size_t depth = own; depth < StorageGuardOperationCapture::kMaximumChainDirectories; ++depth) {
        deepest += "/d";
        ASSERT_EQ(::mkdir(deepest.c_str(), 0755), 0);
    }
    touchFile(deepest + "/x.tvc");
    const auto held = capture(operationSpec(CaptureAction::delete_, deepest + "/x.tvc"));
    ASSERT_TRUE(held);
    // One node for each directory in the chain, plus one for the file.
    EXPECT_EQ(held->frozen.size(), StorageGuardOperationCapture::kMaximumChainDirectories + 1);

    // A single directory more exceeds the limit. The refusal is then unavailable, not
    // invalidSelection, as the selection itself is well formed.
    ASSERT_EQ(::mkdir((deepest + "/d").c_str(), 0755), 0);
    touchFile(deepest + "/d/x.tvc");
    EXPECT_FALSE(capture(operationSpec(CaptureAction::delete_, deepest + "/d/x.tvc")));
    EXPECT_EQ(error.failure, CaptureFailure::unavailable);
}

TEST_F(OperationCaptureTest, RevalidationNoticesAPathThatLeadsElsewhere) {
    const auto held = capture(operationSpec(CaptureAction::rename, folder.file("a/x.tvc"), folder.file("b/y.tvc")));
    ASSERT_TRUE(held);
    touchFile(folder.file("b/y.tvc"));  // the destination appeared after the capture
    EXPECT_FALSE(held->revalidate());
    // Removing the newcomer makes the same capture valid again, so a failed revalidation is not
    // remembered.
    ASSERT_EQ(::unlink(folder.file("b/y.tvc").c_str()), 0);
    EXPECT_TRUE(held->revalidate());
    // The file and its folder are still the same nodes, but the captured path no longer leads to
    // them, and that alone must fail the check.
    ASSERT_EQ(::rename(folder.file("a").c_str(), folder.file("c").c_str()), 0);
    EXPECT_FALSE(held->revalidate());
}

TEST_F(OperationCaptureTest, ReleasedCapturesCloseTheirAnchorsOffTheReleasingThread) {
    // Captures released by earlier tests may still be closing in the background. Without this wait
    // they could lower the count after before was taken.
    StorageGuardOperationCapture::drainAnchorRetirement();
    const int before = openDescriptorCount();
    auto held = capture(operationSpec(CaptureAction::delete_, folder.file("a/x.tvc")));
    ASSERT_TRUE(held);
    // Each held descriptor accounts for exactly one open file, so nothing else may stay open after
    // the capture.
    EXPECT_EQ(openDescriptorCount(), before + static_cast<int>(held->descriptors.size()));
    held.reset();
    // Releasing only hands the anchors over; without this wait the count could still include them.
    StorageGuardOperationCapture::drainAnchorRetirement();
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(OperationCaptureTest, ADestinationOnAnotherVolumeIsCrossVolume) {
    // Mounting an image is not possible everywhere, so the test is skipped with the reason given
    // and does not fail.
    if (const auto reason = testing::LoopMount::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    testing::LoopMount image;
    ASSERT_TRUE(image.ready());
    EXPECT_FALSE(capture(operationSpec(CaptureAction::rename, folder.file("a/x.tvc"), image.mountPoint() + "/x.tvc")));
    EXPECT_EQ(error.failure, CaptureFailure::crossVolume);
    // For trash the destination is the folder itself, here the root of the mounted volume; for the
    // rename above it is a free name inside it.
    EXPECT_FALSE(capture(operationSpec(CaptureAction::trash, folder.file("a/x.tvc"), image.mountPoint())));
    EXPECT_EQ(error.failure, CaptureFailure::crossVolume);
}

TEST(OperationPathRules, FollowTheClientsPathStrings) {
    struct Row {
        const char* path;
        const char* last;
        const char* parent;
    };
    // The edge cases: a trailing or doubled slash counts as one separator, the root is its own
    // parent, and a bare name has an empty parent.
    const Row rows[] = {{"/a/b", "b", "/a"}, {"/a/b/", "b", "/a"}, {"/a", "a", "/"},
                        {"/", "/", "/"},     {"a", "a", ""},       {"/a//b", "b", "/a"}};
    for (const Row& row : rows) {
        EXPECT_EQ(lastPathComponent(row.path), row.last) << row.path;
        EXPECT_EQ(deletingLastPathComponent(row.path), row.parent) << row.path;
    }
    EXPECT_EQ(appendingPathComponent("/", "x"), "/x");
    EXPECT_EQ(appendingPathComponent("/a/", "x"), "/a/x");
    EXPECT_EQ(appendingPathComponent("/a", "x"), "/a/x");
    // Names that are empty, refer to a directory by dots or contain a slash could lead to another
    // folder.
    for (const char* name : {"", ".", "..", "a/b"}) EXPECT_FALSE(isPlainEntryName(name)) << name;
    // Leading dots alone do not disqualify a name; only exactly "." and ".." are special.
    EXPECT_TRUE(isPlainEntryName("...tvc"));
}

}  // namespace
}  // namespace tessarine
