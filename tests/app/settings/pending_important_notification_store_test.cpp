// The pending record of a logout, in a data folder of the test's own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoro/QCoroTask>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/settings/pending_important_notification_store.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using Record = PendingImportantNotificationRecord;

// QCoro::waitFor does not return when the task throws: the failure is caught in here.
QCoro::Task<bool> saveFails(PendingImportantNotificationStore& store, int64_t count, bool cleanup) {
    try {
        // An error inside save() is kept in the task and thrown again at the co_await, which is
        // why that stands within the try. Only std::system_error counts as the expected failure;
        // another type would leave this task as well and keep waitFor from returning.
        QCoro::Task<> saving = store.save(count, cleanup);
        co_await std::move(saving);
    } catch (const std::system_error&) {
        co_return true;
    }
    co_return false;
}

class PendingStoreTest : public ::testing::Test {
protected:
    // Reads the file past the store, so the exact bytes can be compared; a missing file gives an
    // empty string.
    std::string fileText() const {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Plants a file without the store, with the default modes for file and folders.
    void write(const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    void save(int64_t count, bool cleanup) { QCoro::waitFor(store.save(count, cleanup)); }

    // The order of these members matters: `file` is built from `folder`, and `store` from `file`.
    testing::TemporaryFolder folder;
    std::filesystem::path file =
        std::filesystem::path(folder.path()) / "share" / "Tessarine Mount" / "PendingImportantNotification.json";
    PendingImportantNotificationStore store{file};
};

TEST_F(PendingStoreTest, TheDefaultPlaceIsTheUsersDataFolder) {
    testing::ScopedEnvironment environment("XDG_DATA_HOME", folder.path().c_str());
    EXPECT_EQ(PendingImportantNotificationStore::defaultFilePath(),
              std::filesystem::path(folder.path()) / "Tessarine Mount" / "PendingImportantNotification.json");
    // A relative XDG_DATA_HOME is ignored, so the place falls back to .local/share under HOME.
    environment.set("XDG_DATA_HOME", "relative");
    environment.set("HOME", folder.path().c_str());
    EXPECT_EQ(PendingImportantNotificationStore::defaultFilePath(),
              std::filesystem::path(folder.path()) / ".local/share/Tessarine Mount/PendingImportantNotification.json");
}

TEST_F(PendingStoreTest, SavesMergeIntoOneRecord) {
    struct Row {
        const char* name;
        std::vector<std::pair<int64_t, bool>> saves;
        std::optional<Record> taken;
    };
    // Merging keeps the larger count and sets the flag if either save did: {0, true} then {3,
    // false} gives count 3 and true. A negative count is stored as 0, and a result of 0 and false
    // is not worth reporting, so take() gives none.
    const std::vector<Row> rows = {
        {"larger count and either flag", {{0, true}, {3, false}}, Record{1, 3, true}},
        {"the larger count stays", {{2, false}, {1, false}}, Record{1, 2, false}},
        {"a negative count is 0", {{-1, true}}, Record{1, 0, true}},
        {"nothing to report", {{-1, false}}, std::nullopt},
        {"a record with nothing to report is not merged", {{0, false}, {0, true}}, Record{1, 0, true}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // No take() between the saves, so each later one meets the record left by the one before.
        for (const auto& [count, cleanup] : row.saves) save(count, cleanup);
        EXPECT_EQ(store.take(), row.taken);
        // take() deletes the file even when it returns none; the rows share one store and rely on
        // that to start empty.
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}

TEST_F(PendingStoreTest, TheFileIsPrivateAndKeepsTheRecordsOrder) {
    // Even a save with nothing to report writes a record, with -1 turned into 0.
    save(-1, false);
    EXPECT_EQ(fileText(), R"({"version":1,"failedEjectionCount":0,"cleanupDidNotFinish":false})");
    save(3, true);
    EXPECT_EQ(fileText(), R"({"version":1,"failedEjectionCount":3,"cleanupDidNotFinish":true})");
    struct stat facts {};
    ASSERT_EQ(::stat(file.c_str(), &facts), 0);
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky, so none of those may be set either.
    EXPECT_EQ(facts.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 07777, 0700u);
}

TEST_F(PendingStoreTest, RecordsThatAreNotPendingOrDamagedAreDeleted) {
    struct Row {
        const char* text;
        bool fails;
    };
    // Readable records of another version or with nothing to report are dropped quietly. A count
    // given as a string, a missing key or text that is no record at all makes take() throw.
    const std::vector<Row> rows = {
        {R"({"version":2,"failedEjectionCount":3,"cleanupDidNotFinish":true})", false},
        {R"({"version":1,"failedEjectionCount":0,"cleanupDidNotFinish":false})", false},
        {R"({"version":1,"failedEjectionCount":"3","cleanupDidNotFinish":true})", true},
        {R"({"version":1,"failedEjectionCount":3})", true},
        {"not a record", true},
        {"", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        write(row.text);
        if (row.fails) {
            EXPECT_THROW(store.take(), std::exception);
        } else {
            EXPECT_EQ(store.take(), std::nullopt);
        }
        // The file goes even when take() throws, so a damaged record raises its error once and the
        // next call finds nothing.
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_EQ(store.take(), std::nullopt);
    }
}

TEST_F(PendingStoreTest, ADamagedFileIsReplacedBySave) {
    // The text after the closing brace makes the record damaged. Had it been merged, the larger
    // count 9 would win over the 1 saved below.
    write(R"({"version":1,"failedEjectionCount":9,"cleanupDidNotFinish":true} trailing)");
    // Set outright, so the start does not depend on the umask; save() must narrow an existing
    // folder to 0700, not just a new one.
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms(0755));
    save(1, false);
    struct stat facts {};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 07777, 0700u);
    EXPECT_EQ(store.take(), (Record{1, 1, false}));
}

TEST_F(PendingStoreTest, LinksAreNeverFollowed) {
    const std::string target = folder.file("elsewhere");
    // The target is a valid record, so following the link would return a count of 5 instead of
    // failing.
    std::ofstream(target) << R"({"version":1,"failedEjectionCount":5,"cleanupDidNotFinish":false})";
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::create_symlink(target, file);
    EXPECT_THROW(store.take(), std::system_error);
    // The link itself is replaced by a regular file. Merging through it would have given 5,
    // writing through it would have changed the target.
    save(1, false);
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    EXPECT_EQ(store.take(), (Record{1, 1, false}));
    std::ifstream in(target);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, R"({"version":1,"failedEjectionCount":5,"cleanupDidNotFinish":false})");

    // A planted link in place of the folder is refused.
    std::filesystem::remove_all(file.parent_path());
    // The link leads to an existing folder the test can write to, so the save fails because of the
    // link and not for want of a folder.
    std::filesystem::create_directory_symlink(folder.path(), file.parent_path());
    EXPECT_TRUE(QCoro::waitFor(saveFails(store, 1, false)));
}

TEST_F(PendingStoreTest, WithoutADataFolderSavesFailAndTakesFindNothing) {
    PendingImportantNotificationStore nowhere(std::nullopt);
    // With no path a save has to report failure, since the record would otherwise be lost
    // unnoticed; take() simply has nothing to return.
    EXPECT_TRUE(QCoro::waitFor(saveFails(nowhere, 1, true)));
    EXPECT_EQ(nowhere.take(), std::nullopt);
}

}  // namespace
}  // namespace tessarine
