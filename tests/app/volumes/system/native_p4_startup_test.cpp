// The start-up refusals of the native lifecycle test harness: the stage
// catalogue before anything on disk, then the work folder and the fixture.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/volumes/system/native_p4_fixture.h"
#include "sector/tvc_sector_disk.h"
#include "tests/app/volumes/system/system_test_support.h"
#include "tests/support/native_p4_fixture.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::testing {
namespace {

namespace fs = std::filesystem;

// Runs the whole start-up check on a proper folder, then opens the file it answered for, so a
// constant that no longer fits the committed fixture fails here instead of in a lifecycle run. The
// folder is made from kNativeP4RootPrefix because a root outside that prefix is refused with
// EINVAL.
TEST(NativeP4StartUp, FixtureConstantsDescribeTheCommittedFixture) {
    TemporaryFolder work(std::string(kNativeP4RootPrefix) + "XXXXXX");
    ASSERT_FALSE(work.path().empty());
    writeNativeP4Fixture(work.file("case.tvc"));
    const Outcome<StorageURL> started = await(checkNativeP4StartUp(StorageURL::fileURL(work.path()), "registered"));
    ASSERT_FALSE(started.error) << describeError(started.error);
    EXPECT_EQ(started.value->path(), work.file("case.tvc"));

    // The password opens it, and the volume inside is the ext4 the README names.
    std::vector<uint8_t> superblock(1024);
    // An ASSERT inside the lambda leaves only the lambda. After a failed open the checks below
    // still run, against the zero-filled buffer.
    offMainThread([&] {
        const int fd = ::open(work.file("case.tvc").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string password = kNativeP4FixturePassword;
        // The span only views the password's bytes, so the string has to outlive the open call.
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(password.data()), password.size());
        const auto disk = TVCSectorDisk::open(fd, {bytes, {}, {}}, true);
        ::close(fd);
        // An ext4 superblock starts 1024 bytes into the volume. The caller's descriptor is already
        // closed at this point, so the read passes only if the disk keeps access of its own.
        EXPECT_EQ(disk->read(superblock, 1024), superblock.size());
        disk->close();
    });
    // The ext4 magic is stored little-endian at offset 56: 0x53 then 0xEF, and 0x53 | 0xEF << 8
    // gives 0xEF53.
    EXPECT_EQ(superblock[56] | superblock[57] << 8, 0xEF53);
    // The volume label starts at offset 120. Building the string from a char pointer stops at the
    // first zero byte, so the seven letters must be followed by one.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&superblock[120])), "FIXTURE");
}

TEST(NativeP4StartUp, StagesAreTheCatalogueWrittenExactlyAndAreCheckedFirst) {
    // The root does not exist: a stage that passed would meet EPERM there.
    const StorageURL missing = StorageURL::fileURL(std::string(kNativeP4RootPrefix) + "never-made");
    // Near misses in case, separator and trailing space, plus the empty name and a word outside
    // the catalogue. Folding case or trimming blanks in the look-up would let some of them
    // through.
    for (const char* stage : {"Late-Cancel", "LATE-CANCEL", "late_cancel", "", "registered ", "checkpoint"}) {
        SCOPED_TRACE(stage);
        EXPECT_EQ(posixCodeOf(await(checkNativeP4StartUp(missing, stage)).error), EINVAL);
    }
    // Both catalogues are copied into vectors because the braced list needs a single element type.
    for (const auto& list :
         {std::vector<std::string_view>(kNativeP4OpenStages.begin(), kNativeP4OpenStages.end()),
          std::vector<std::string_view>(kNativeP4TeardownStages.begin(), kNativeP4TeardownStages.end())})
        for (const std::string_view stage : list) {
            SCOPED_TRACE(stage);
            EXPECT_EQ(posixCodeOf(await(checkNativeP4StartUp(missing, std::string(stage))).error), EPERM);
        }
    // One name from each side of the predicate: a stage of the teardown list, and one that is well
    // formed but does not belong to it.
    EXPECT_TRUE(isNativeP4TeardownStage("registration-finalized"));
    EXPECT_FALSE(isNativeP4TeardownStage("late-cancel"));
}

// Calls verifyNativeP4Fixture directly, without a stage. Each row spoils one property of an
// otherwise proper folder, so the code it expects can be put down to that property.
TEST(NativeP4StartUp, WorkFolderAndFixtureRefusals) {
    const bool root = ::getuid() == 0;
    struct Row {
        const char* name;
        // Changes a proper work folder (fixture in place) and answers the root to give.
        std::function<std::string(const std::string& work)> prepare;
        // The PlatformError code expected, or 0 when the fixture must be accepted.
        int code;
        bool needsRoot = false;
    } rows[] = {
        {"a proper work folder", [](const std::string& work) { return work; }, 0},
        {"a root written with a trailing slash", [](const std::string& work) { return work + "/"; }, 0},
        {"a root with a trailing ..", [](const std::string& work) { return work + "/sub/.."; }, EINVAL},
        {"a root with a . step", [](const std::string& work) { return work + "/."; }, EINVAL},
        {"a root with a doubled slash",
         [](const std::string& work) { return std::string(kNativeP4RootPrefix).substr(0, 8) + "/" + work.substr(8); },
         EINVAL},
        {"the prefix without its dash",
         [](const std::string& work) {
             // Drops the prefix's last character, and the matching one in the folder's name:
             // "name-abc" becomes "nameabc". The folder is really renamed, so it exists under the
             // refused name.
             const std::string dashless = std::string(kNativeP4RootPrefix.substr(0, kNativeP4RootPrefix.size() - 1));
             fs::rename(work, dashless + work.substr(dashless.size() + 1));
             return dashless + work.substr(dashless.size() + 1);
         },
         EINVAL},
        {"a folder outside the prefix", [](const std::string&) { return std::string("/tmp"); }, EINVAL},
        {"a root that is a link to a proper folder",
         [](const std::string& work) {
             // The link's own name still carries the prefix and its target is proper, which leaves
             // the link itself as the reason for refusal.
             fs::create_directory_symlink(work, work + "-link");
             return work + "-link";
         },
         EPERM},
        {"a root of mode 0750",
         [](const std::string& work) {
             ::chmod(work.c_str(), 0750);
             return work;
         },
         EPERM},
        {"a root of another user",
         [](const std::string& work) {
             EXPECT_EQ(::chown(work.c_str(), 4321, 4321), 0);
             return work;
         },
         EPERM, true},
        {"a root that is a file",
         [](const std::string& work) {
             // The temporary stream closes at the end of the statement, so the file is complete
             // before the check looks at it.
             std::ofstream(work + "-file") << "x";
             return work + "-file";
         },
         EPERM},
        {"no fixture",
         [](const std::string& work) {
             // A fixture that is absent, or is a link, answers EIO. One that can be reached but
             // has the wrong owner, link count, size or content answers EPERM.
             fs::remove(work + "/case.tvc");
             return work;
         },
         EIO},
        {"the fixture as a link",
         [](const std::string& work) {
             // The link leads to the genuine fixture in the same folder, so its bytes would pass.
             fs::rename(work + "/case.tvc", work + "/real.tvc");
             fs::create_symlink(work + "/real.tvc", work + "/case.tvc");
             return work;
         },
         EIO},
        {"a fixture with two links",
         [](const std::string& work) {
             // A second name raises the link count to 2 and leaves bytes, size and owner as they
             // were.
             fs::create_hard_link(work + "/case.tvc", work + "/second.tvc");
             return work;
         },
         EPERM},
        {"a fixture of another user",
         [](const std::string& work) {
             EXPECT_EQ(::chown((work + "/case.tvc").c_str(), 4321, 4321), 0);
             return work;
         },
         EPERM, true},
        {"a fixture one byte short",
         [](const std::string& work) {
             fs::resize_file(work + "/case.tvc", kNativeP4FixtureSize - 1);
             return work;
         },
         EPERM},
        {"a fixture with one byte changed",
         [](const std::string& work) {
             // Opening for both input and output keeps the existing contents; output alone would
             // truncate the file.
             std::fstream file(work + "/case.tvc", std::ios::in | std::ios::out | std::ios::binary);
             file.seekg(1 << 20);
             const char byte = char(file.get());
             // get() moved the position past the byte, so the stream goes back to offset 1048576
             // to overwrite that same byte. The seek is also required when a file stream turns
             // from reading to writing.
             file.seekp(1 << 20);
             // Flipping the lowest bit always yields a different byte, 0x41 becoming 0x40 for
             // example, while the size stays right.
             file.put(char(byte ^ 1));
             return work;
         },
         EPERM},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && !root) continue;  // chown needs root
        TemporaryFolder work(std::string(kNativeP4RootPrefix) + "XXXXXX");
        ASSERT_FALSE(work.path().empty());
        writeNativeP4Fixture(work.file("case.tvc"));
        // Runs outside the try block, so a filesystem error while preparing is not mistaken for a
        // refusal.
        const std::string given = row.prepare(work.path());
        int code = 0;
        try {
            const StorageURL fixture = verifyNativeP4Fixture(StorageURL::fileURL(given));
            // Also holds for the root given with a trailing slash: the answer must not contain a
            // doubled one.
            EXPECT_EQ(fixture.path(), work.file("case.tvc"));
        } catch (const PlatformError& error) {
            code = error.errorCode();
        }
        EXPECT_EQ(code, row.code);
        // What the row made beside the work folder goes with it.
        std::error_code ignored;
        // The error_code overload does not throw, and removing a name that is not there is no
        // error. For the link, only the link goes, not the folder behind it.
        fs::remove(work.path() + "-link", ignored);
        fs::remove(work.path() + "-file", ignored);
        const std::string dashless = std::string(kNativeP4RootPrefix.substr(0, kNativeP4RootPrefix.size() - 1));
        // Undoes the rename of the dashless row, so the folder is back at the path `work` holds
        // before `work` goes out of scope.
        if (!fs::exists(work.path())) fs::rename(dashless + work.path().substr(dashless.size() + 1), work.path());
    }
}

}  // namespace
}  // namespace tessarine::testing
