// The scratch checks of the native diagnostics: the canonical path against
// realpath -m, and which scratch containers the inspection refuses.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/volumes/system/native_scratch_checks.h"
#include "platform/process/run_process.h"
#include "tests/app/volumes/system/system_test_support.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::testing {
namespace {

namespace fs = std::filesystem;

// Writes 4096 bytes; the temporary stream is closed when the statement ends, so the file is
// complete on return.
void writeScratchFile(const std::string& path) { std::ofstream(path, std::ios::binary) << std::string(4096, 'c'); }

// Turns the outcome into one number for the table: 0 when nothing was thrown, the code of a
// PlatformError, or -1 for a StorageSourceAccessError. Errno values are positive, so -1 cannot be
// confused with one.
int scratchInspectionCode(const StorageURL& url) {
    int code = 0;
    offMainThread([&] {
        try {
            inspectSharedScratchSource(url, true);
        } catch (const PlatformError& error) {
            code = error.errorCode();
        } catch (const StorageSourceAccessError&) {
            code = -1;
        }
    });
    return code;
}

// Uses the system's realpath as the oracle instead of paths worked out by hand. With -m it accepts
// components that do not exist, which the missing tails below need.
TEST(NativeScratchChecks, CanonicalPathIsRealpathOfTheToolsOwn) {
    TemporaryFolder folder;
    fs::create_directories(folder.file("real/sub"));
    fs::create_directory_symlink(folder.file("real"), folder.file("link"));
    writeScratchFile(folder.file("real/sub/c.tvc"));
    // Since link leads to real, "link/./sub/../sub/c.tvc" comes to real/sub/c.tvc,
    // "link/missing/deeper/../x.tvc" to real/missing/x.tvc, and "link/" to real without the slash.
    const std::string paths[] = {
        folder.file("link/./sub/../sub/c.tvc"),      folder.file("link/sub/..//sub/c.tvc"),
        folder.file("link/sub/missing/../c.tvc"),  // a tail that does not exist
        folder.file("link/missing/deeper/../x.tvc"), folder.file("link/"),
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const ProcessResult oracle = runProcess("/usr/bin/realpath", {"-m", path});
        // Stops at a failed tool run, whose output would be no path to compare with.
        ASSERT_EQ(oracle.status, 0) << oracle.output;
        EXPECT_EQ(canonicalFileURL(path).path(), oracle.output);
        EXPECT_TRUE(canonicalFileURL(path).isFileURL());
    }
}

// The rows share both folders, so each one that needs a folder or link makes it under a name of
// its own; reusing a name would carry over another row's mode or owner.
TEST(NativeScratchChecks, InspectionDemandsTheUsersPrivateFolderOnTheScratchVolume) {
    TemporaryFolder scratch(std::string(kSharedScratchFolder) + "/tessarine-scratch-XXXXXX");
    TemporaryFolder elsewhere("/dev/shm/tessarine-scratch-XXXXXX");
    ASSERT_FALSE(scratch.path().empty());
    ASSERT_FALSE(elsewhere.path().empty());
    struct stat scratchVolume {};
    struct stat otherVolume {};
    ASSERT_EQ(::stat(scratch.path().c_str(), &scratchVolume), 0);
    ASSERT_EQ(::stat(elsewhere.path().c_str(), &otherVolume), 0);
    const bool root = ::getuid() == 0;

    // The container on the other volume really exists, so the rows that lead to it cannot fail
    // merely with ENOENT.
    writeScratchFile(elsewhere.file("c.tvc"));
    struct Row {
        const char* name;
        // Runs only when its row is reached and not skipped, so the chown calls are not tried
        // without root.
        std::function<StorageURL()> prepare;  // makes the case, answers the container's URL
        int code;                             // -1: the inspection's own error
        bool needsRoot = false;
    } rows[] = {
        {"the user's file in a folder of mode 0700",
         [&] {
             // The mode of a new directory depends on the umask, so the chmod that follows sets
             // the exact one.
             fs::create_directory(scratch.file("good"));
             ::chmod(scratch.file("good").c_str(), 0700);
             writeScratchFile(scratch.file("good/c.tvc"));
             return StorageURL::fileURL(scratch.file("good/c.tvc"));
         },
         0},
        {"a folder of mode 0755",
         [&] {
             fs::create_directory(scratch.file("open"));
             ::chmod(scratch.file("open").c_str(), 0755);
             writeScratchFile(scratch.file("open/c.tvc"));
             return StorageURL::fileURL(scratch.file("open/c.tvc"));
         },
         EPERM},
        {"a folder of mode 0710",
         [&] {
             // Mode 0710 gives the group search permission only, without listing, and even that is
             // refused.
             fs::create_directory(scratch.file("group"));
             ::chmod(scratch.file("group").c_str(), 0710);
             writeScratchFile(scratch.file("group/c.tvc"));
             return StorageURL::fileURL(scratch.file("group/c.tvc"));
         },
         EPERM},
        {"a container of another user",
         [&] {
             fs::create_directory(scratch.file("foreign"));
             ::chmod(scratch.file("foreign").c_str(), 0700);
             writeScratchFile(scratch.file("foreign/c.tvc"));
             // Only the file changes hands; its folder stays the user's own with mode 0700, so the
             // container's owner is what is refused.
             EXPECT_EQ(::chown(scratch.file("foreign/c.tvc").c_str(), 4321, 4321), 0);
             return StorageURL::fileURL(scratch.file("foreign/c.tvc"));
         },
         EPERM, true},
        {"a folder of another user",
         [&] {
             fs::create_directory(scratch.file("theirs"));
             ::chmod(scratch.file("theirs").c_str(), 0700);
             writeScratchFile(scratch.file("theirs/c.tvc"));
             // The reverse case: the folder changes hands while the file inside keeps its owner.
             EXPECT_EQ(::chown(scratch.file("theirs").c_str(), 4321, 4321), 0);
             return StorageURL::fileURL(scratch.file("theirs/c.tvc"));
         },
         EPERM, true},
        {"a link to a container on another volume",
         [&] {
             fs::create_directory(scratch.file("linked"));
             ::chmod(scratch.file("linked").c_str(), 0700);
             // The link sits in a proper private folder, so judging the folder that holds it is
             // not enough; the target's volume has to count.
             fs::create_symlink(elsewhere.file("c.tvc"), scratch.file("linked/c.tvc"));
             return StorageURL::fileURL(scratch.file("linked/c.tvc"));
         },
         EPERM},
        {"a folder link to another volume, made canonical",
         [&] {
             fs::create_directory_symlink(elsewhere.path(), scratch.file("away"));
             // Resolving first replaces the link with its target, so the inspection gets a plain
             // path under /dev/shm with no link left to notice.
             return canonicalFileURL(scratch.file("away/c.tvc"));
         },
         EPERM},
        {"no container", [&] { return StorageURL::fileURL(scratch.file("missing.tvc")); }, ENOENT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && !root) continue;  // chown needs root
        // Rows are picked by the words "another volume" in their name, so rewording those names
        // would switch this skip off. With equal device numbers the two folders share a volume and
        // the refusal has no ground.
        if (std::string(row.name).find("another volume") != std::string::npos &&
            scratchVolume.st_dev == otherVolume.st_dev)
            continue;  // /dev/shm is no other volume here
        // The case is made on the calling thread, and only the inspection runs inside
        // offMainThread.
        EXPECT_EQ(scratchInspectionCode(row.prepare()), row.code);
    }
}

}  // namespace
}  // namespace tessarine::testing
