#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app/runtime/error_texts.h"
#include "app/ui/storagekeys/storage_password_operations.h"
#include "app/volumes/smb_write_policy.h"
#include "tests/app/ui/storagekeys/recording_password_engine.h"
#include "tests/app/ui/storagekeys/storage_password_test_support.h"
#include "tests/app/volumes/volume_test_support.h"

namespace tessarine {
namespace {

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The read-only edition: every password operation ends at the edition gate,
// after the mount and extension checks, and leaves no reservation or count.
class StoragePasswordReaderGateTest : public ::testing::Test {
protected:
    std::string storage(const std::string& name) {
        const std::string path = manager_.folder.path() + "/" + name;
        std::ofstream(path, std::ios::binary) << std::string(8192, 's');
        return path;
    }
    ChangeStoragePasswordModel::Hooks hooks() {
        return defaultStoragePasswordHooks(*manager_.manager, engine_.engine());
    }
    std::string refusal(QCoro::Task<> task) {
        std::string text;
        const std::exception_ptr failure = testing::failureOf(std::move(task));
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            text = userFacingErrorText(error);
        }
        EXPECT_TRUE(manager_.manager->mounting().empty());
        EXPECT_EQ(StorageOperationScope::activeStorageOperations, 0);
        return text;
    }
    QCoro::Task<> add(const std::string& path) {
        return hooks().addPassword(StorageURL::fileURL(path), "old-pass", "new-password", {}, {},
                                   std::make_shared<TVCSectorOpenCancellation>(randomUuid(), false, std::nullopt));
    }

    testing::FakeManager manager_;
    testing::RecordingPasswordEngine engine_;
};

TEST_F(StoragePasswordReaderGateTest, RefusalsComeInTheUsersOrder) {
    const std::string edition =
        "This edition opens storages read-only. Creating or modifying storage contents and headers is unavailable.";
    const std::string mounted = storage("mounted.tvc");
    manager_.manager->appendVolume(testing::mountedVolume("mounted", mounted, "/media/test/mounted"));
    EXPECT_EQ(refusal(hooks().changePassword(StorageURL::fileURL(mounted), "a", "b")),
              "Close the storage before changing its password.");
    EXPECT_EQ(refusal(add(storage("archive.tva"))), "Select a Tessarine .tvc container or .tva archive.");
    EXPECT_EQ(refusal(add(storage("container.tvc"))), edition);
    EXPECT_EQ(refusal(hooks().changePassword(StorageURL::fileURL(storage("archive2.tva")), "a", "b")), edition);
    EXPECT_TRUE(engine_.calls.empty());
}

TEST_F(StoragePasswordReaderGateTest, TheSheetShowsTheEditionTextAndTheFileStaysAsItWas) {
    const std::string path = storage("kept.tvc");
    const std::string before = fileBytes(path);
    std::vector<ImportantNotificationEvent> events;
    ChangeStoragePasswordModel model(testing::passwordSheetItem(path), StoragePasswordOperation::change,
                                     defaultStoragePasswordHooks(*manager_.manager),
                                     [&](const ImportantNotificationEvent& event) { events.push_back(event); });
    model.setCurrentPassword("old-pass");
    model.setNewPassword("new-pass");
    model.setVerifyPassword("new-pass");
    model.submit();
    ASSERT_TRUE(testing::waitUntilIdle(model));
    EXPECT_EQ(model.errorMessage(),
              "This edition opens storages read-only. Creating or modifying storage contents and headers is "
              "unavailable.");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].title, "Storage password could not be changed");
    EXPECT_EQ(fileBytes(path), before);
    EXPECT_EQ(model.currentPassword(), "old-pass");
}

}  // namespace
}  // namespace tessarine
