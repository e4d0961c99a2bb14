/*
 * Checks how inspecting a container file depends on whether read-only or writable access is asked
 * for. The tests create small temporary files, set inode flags with chattr where that is
 * permitted, and compare the error or the access details that come back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/interface/sources/storage_source_access.h"
#include "tests/engine/interface/support/container_fixture.h"

namespace tessarine {
namespace {

using interface_test::temporaryPath;

// Inode flags lock a file against read-write use only; the lock's text names
// the command that lifts it.
TEST(InspectWrite, ImmutableAndAppendOnlyFilesAreLockedForWritingOnly) {
    struct Case {
        const char* attribute;
        StorageSourceAccessError::Kind kind;
        const char* text;
        const char* unlock;
    } cases[] = {{"+i", StorageSourceAccessError::Kind::locked,
                  "The container file is locked against modification. Choose read-only or unlock it with chattr -i.",
                  "chattr -i "},
                 {"+a", StorageSourceAccessError::Kind::appendOnly,
                  "The container file only allows appending data; read/write mounting is unavailable.", "chattr -a "}};
    for (const Case& c : cases) {
        std::string path = temporaryPath("tessarine-locked");
        interface_test::writeFile(path, std::vector<uint8_t>(1024, 1));
        std::string set = std::string("chattr ") + c.attribute + " " + path + " 2>/dev/null";
        // Setting these flags needs privileges and a file system that supports them. The skip ends
        // the whole test, so the file is removed first.
        if (std::system(set.c_str()) != 0) {
            std::filesystem::remove(path);
            GTEST_SKIP() << "chattr is not permitted here";
        }
        StorageURL url = StorageURL::fileURL(path);
        try {
            StorageSourceAccess::inspect(url, false);
            // Reached only if inspect did not throw, which would mean the flag went unnoticed.
            ADD_FAILURE() << c.attribute;
        } catch (const StorageSourceAccessError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.attribute;
            EXPECT_EQ(error.description(), c.text);
        }
        // The flag is still set here, so this shows that read-only inspection accepts the locked
        // file.
        EXPECT_EQ(StorageSourceAccess::inspect(url, true).size, 1024u);
        // The flag has to be lifted before the file is removed, because an immutable or
        // append-only file cannot be deleted.
        EXPECT_EQ(std::system((c.unlock + path).c_str()), 0);
        // With the flag gone the same request succeeds, which ties the earlier refusal to the flag
        // alone.
        EXPECT_FALSE(StorageSourceAccess::inspect(url, false).readOnly) << c.attribute;
        std::filesystem::remove(path);
    }
}

// The counterpart without flags: asking for writing is granted and not quietly turned into
// read-only, and the size is the 512 bytes written.
TEST(InspectWrite, PlainFileIsVettedForWriting) {
    std::string path = temporaryPath("tessarine-plain");
    interface_test::writeFile(path, std::vector<uint8_t>(512, 2));
    StorageSourceAccess access = StorageSourceAccess::inspect(StorageURL::fileURL(path), false);
    EXPECT_FALSE(access.readOnly);
    EXPECT_EQ(access.size, 512u);
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace tessarine
