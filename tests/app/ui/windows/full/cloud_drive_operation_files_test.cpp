// The storage operation windows of the edition that changes containers, for
// files the cloud drives list: the live item hook refuses them as not local
// once their extension passed, and a local file opens its window.

#include <gtest/gtest.h>

#include <fstream>

#include "tests/app/ui/windows/one_file_cloud_drive.h"
#include "tests/support/memory_keychain_items.h"
#include "tests/support/scoped_keychain_value.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::testing {
namespace {

// Expected for the password change and the key-block backup alike.
const std::string kLocalFileRequired = "Select a local storage file or a file on an SMB share to change its password.";

// The rows follow the order of the checks: the extension first, then the drive's item lookup, then
// the file itself. The text file stops at the first and is not looked up; Gone.tvc is looked up,
// is not listed, and fails only when the file is sought.
TEST(CloudDriveOperationFiles, AFileOfADriveIsRefusedAsNotLocalAndALocalFileOpensItsWindow) {
    ScopedKeychainValue keychain(std::make_shared<MemoryKeychainItems>());
    TemporaryFolder folder;
    const std::string local = folder.file("Local.tvc");
    // The unnamed stream is destroyed at the end of this statement, so all 8192 bytes are written
    // and the file is closed before a row opens it.
    std::ofstream(local, std::ios::binary) << std::string(8192, 'c');
    const auto change = [](AppWindowCoordinator& c, const std::string& path) {
        return c.showPasswordChange(StorageURL::fileURL(path), StoragePasswordOperation::change);
    };
    const auto backup = [](AppWindowCoordinator& c, const std::string& path) {
        return c.showKeyBlockBackup(StorageURL::fileURL(path));
    };
    struct Row {
        const char* label;
        // A function rather than a string, because each row makes its own drive and the path is
        // known only then.
        std::function<std::string(const OneFileCloudDrive&)> path;
        std::function<QCoro::Task<>(AppWindowCoordinator&, const std::string&)> show;
        std::string alert;
        std::string title;
        // Whether the domain read the file's item identifier.
        bool asked;
    };
    const std::vector<Row> rows = {
        {"a storage file of a drive", [](const auto& d) { return d.storageFile; }, change, kLocalFileRequired, "",
         true},
        {"the same for a key-block backup", [](const auto& d) { return d.storageFile; }, backup, kLocalFileRequired, "",
         true},
        {"a text file of a drive: its extension first", [](const auto& d) { return d.textFile; }, change,
         "Select a Tessarine .tvc container or .tva archive.", "", false},
        {"a name the drive does not list goes on to the file", [](const auto& d) { return d.drive + "/Team/Gone.tvc"; },
         change, "The selected storage file could not be found.", "", true},
        {"a local file", [&](const auto&) { return local; }, change, "", "Change Password", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        CoordinatorFixture f;
        OneFileCloudDrive drive;
        // Replaces the fixture's coordinator with one whose hooks lay the drive over the fixture,
        // so alerts and windows still arrive in f.record.
        f.coordinator = std::make_unique<AppWindowCoordinator>(*f.prompt.manager, drive.hooksOver(f));
        const std::string path = row.path(drive);
        QCoro::waitFor(row.show(*f.coordinator, path));
        EXPECT_EQ(f.record.alerts,
                  row.alert.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.alert});
        EXPECT_EQ(f.record.titles(),
                  row.title.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.title});
        // Compares the whole list, so a second lookup of the same path would fail too.
        EXPECT_EQ(drive.asked, row.asked ? std::vector<std::string>{path} : std::vector<std::string>{});
        // A refusal must give back its preparation claim just as an opened window does.
        EXPECT_EQ(f.coordinator->preparingCount(), 0u);
    }
}

}  // namespace
}  // namespace tessarine::testing
