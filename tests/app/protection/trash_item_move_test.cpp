/*
 * Checks that an item moved into a trash folder arrives under a free name beside an info file
 * recording where it came from and when. The first test exercises the info text alone; the fixture
 * then builds a real source folder and trash tree in a temporary folder and runs the move through
 * directory descriptors. File system calls can be swapped per move, which lets a failing rename be
 * staged without a special file system. Both parts share one fixed deletion time, so expected
 * texts can be compared exactly.
 */
#include "app/protection/trash_item_move.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/protection/storage_guard_failure_codes.h"
#include "base/errors/platform_error.h"
#include "platform/files/unique_fd.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

// 2026-03-01 12:34:56 in the local zone.
std::time_t trashMoveTime() {
    // tm_year counts from 1900 and tm_mon from zero, so 126 and 2 give March 2026. With tm_isdst
    // at -1, mktime works out daylight saving itself, and the expected local time holds in
    // whatever zone the test runs.
    struct tm local {};
    local.tm_year = 126;
    local.tm_mon = 2;
    local.tm_mday = 1;
    local.tm_hour = 12;
    local.tm_min = 34;
    local.tm_sec = 56;
    local.tm_isdst = -1;
    return ::mktime(&local);
}

std::string trashFileText(const std::string& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(TrashItemMoveTest, InfoTextRecordsTheOriginalPathForItsTrash) {
    struct Case {
        const char* source;
        const char* files;
        const char* recorded;
    };
    // A home trash records the absolute path, while a trash at the top of a volume records the
    // path relative to that top: /media/disk/dir/x.tvc becomes dir/x.tvc. Slashes stay; a space, a
    // percent sign and each byte of a non-ASCII character are escaped, so the two bytes of é give
    // %C3%A9.
    const Case cases[] = {
        {"/home/u/a b/x%.tvc", "/home/u/.local/share/Trash/files", "/home/u/a%20b/x%25.tvc"},
        {"/media/disk/dir/x.tvc", "/media/disk/.Trash-1000/files", "dir/x.tvc"},
        {"/media/disk/dir/x.tvc", "/media/disk/.Trash/1000/files", "dir/x.tvc"},
        {"/x.tvc", "/.Trash-1000/files", "x.tvc"},
        {"/srv/\xC3\xA9t\xC3\xA9.tvc", "/home/u/.local/share/Trash/files", "/srv/%C3%A9t%C3%A9.tvc"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.source);
        EXPECT_EQ(trashInfoText(item.source, item.files, trashMoveTime()),
                  std::string("[Trash Info]\nPath=") + item.recorded + "\nDeletionDate=2026-03-01T12:34:56\n");
    }
}

class TrashItemMoveFolders : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(folder.file("dir"));
        std::filesystem::create_directories(folder.file("Trash/files"));
        std::filesystem::create_directories(folder.file("Trash/info"));
        // O_PATH descriptors can't read or write contents; they only fix the folder that relative
        // names are resolved against.
        source = UniqueFd(::open(folder.file("dir").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        files = UniqueFd(::open(folder.file("Trash/files").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(source.valid() && files.valid());
    }
    // Passes each folder both as a descriptor and as a path. An empty call table is the default,
    // and a test hands in its own to stage a failure.
    std::string move(const std::string& name, const StorageGuardFileCalls& calls = {}) {
        return moveIntoTrashFolder(source.get(), name, folder.file("dir/" + name), files.get(),
                                   folder.file("Trash/files"), trashMoveTime(), calls);
    }

    testing::TemporaryFolder folder;
    UniqueFd source;
    UniqueFd files;
};

// A name taken in either folder is passed over; the extension stays last.
TEST_F(TrashItemMoveFolders, ItemTakesTheFirstNameFreeInBothFolders) {
    // The two obstacles sit in different folders: x.tvc is taken among the files and "x 2.tvc"
    // only by a leftover info file, so 3 is the first number free in both.
    std::ofstream(folder.file("Trash/files/x.tvc")) << "older";
    std::ofstream(folder.file("Trash/info/x 2.tvc.trashinfo")) << "orphan";
    std::ofstream(folder.file("dir/x.tvc")) << "new";
    EXPECT_EQ(move("x.tvc"), folder.file("Trash/files/x 3.tvc"));
    EXPECT_EQ(trashFileText(folder.file("Trash/files/x 3.tvc")), "new");
    EXPECT_EQ(trashFileText(folder.file("Trash/info/x 3.tvc.trashinfo")),
              trashInfoText(folder.file("dir/x.tvc"), folder.file("Trash/files"), trashMoveTime()));
    // The name x.tvc was free in the info folder but not in the files folder, so trying it must
    // leave no info file behind that would describe the older item.
    EXPECT_FALSE(std::filesystem::exists(folder.file("Trash/info/x.tvc.trashinfo")));
    EXPECT_EQ(trashFileText(folder.file("Trash/info/x 2.tvc.trashinfo")), "orphan");
}

// A file system that cannot rename without replacing (EINVAL) gets no
// weaker rename: ENOTSUP, the class of no safe operation.
TEST_F(TrashItemMoveFolders, FailedRenameLeavesNoInfoFile) {
    std::ofstream(folder.file("dir/x.tvc")) << "x";
    StorageGuardFileCalls withoutExclusiveRename;
    // The error depends on the flags: an exclusive rename fails with EINVAL, while a retry through
    // this call without RENAME_NOREPLACE would fail with EPERM. An attempted weaker rename would
    // thus show up as an error other than the expected ENOTSUP.
    withoutExclusiveRename.renameat2 = [](int, const char*, int, const char*, unsigned flags) {
        errno = flags & RENAME_NOREPLACE ? EINVAL : EPERM;
        return -1;
    };
    struct Case {
        const char* name;
        StorageGuardFileCalls calls;
        int expected;
        uint8_t failureClass;
    };
    // The first case uses the default calls and fails because the source doesn't exist; the second
    // has a source but a refused rename. Their exit codes differ too, 8 against 5.
    for (const auto& item : {Case{"missing.tvc", {}, ENOENT, 8}, Case{"x.tvc", withoutExclusiveRename, ENOTSUP, 5}}) {
        SCOPED_TRACE(item.name);
        std::exception_ptr error;
        try {
            move(item.name, item.calls);
        } catch (...) {
            error = std::current_exception();
        }
        EXPECT_EQ(storageGuardFailureCode(error), (StorageGuardFailureCode{kPOSIXErrorDomain, item.expected}));
        EXPECT_EQ(storageGuardExitCode(error), item.failureClass);
        // Both folders are checked inside the loop, so leftovers of the first failure can't be
        // mistaken for the second's.
        EXPECT_TRUE(std::filesystem::is_empty(folder.file("Trash/info")));
        EXPECT_TRUE(std::filesystem::is_empty(folder.file("Trash/files")));
    }
    // A refused move must also leave the item where it was.
    EXPECT_TRUE(std::filesystem::exists(folder.file("dir/x.tvc")));
}

}  // namespace
}  // namespace tessarine
