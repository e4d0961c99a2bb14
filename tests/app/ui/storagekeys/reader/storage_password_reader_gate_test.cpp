/*
 * Checks that changing or adding a password is refused in the read-only edition, and that the
 * order of refusals is fixed. One test calls the hooks with a recording engine, which shows that
 * no engine call was made. The other clicks through the real sheet with the default engine and
 * compares the container byte for byte with a copy. A shared helper runs each refused task and
 * confirms that no mount reservation or operation count is left behind.
 */
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/runtime/error_texts.h"
#include "app/ui/storagekeys/change_storage_password_view.h"
#include "app/ui/storagekeys/live_storage_password_hooks.h"
#include "app/ui/storagekeys/storage_password_operations.h"
#include "app/volumes/smb_write_policy.h"
#include "tests/app/ui/storagekeys/recording_password_engine.h"
#include "tests/app/ui/storagekeys/storage_password_test_support.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/loop_mount.h"
#include "tests/support/scoped_environment.h"

namespace tessarine {
namespace {

const std::string kReaderEditionText =
    "This edition opens storages read-only. Creating or modifying storage contents and headers is unavailable.";

// Looks through all descendants for an exact placeholder match and returns null when there is
// none, so callers must check before typing.
QLineEdit* readerSheetField(const QWidget& view, const QString& placeholder) {
    for (QLineEdit* field : view.findChildren<QLineEdit*>())
        if (field->placeholderText() == placeholder) return field;
    return nullptr;
}

const QLabel* readerSheetLabel(const QWidget& view, const QString& text) {
    for (const QLabel* label : view.findChildren<QLabel*>())
        if (label->text() == text) return label;
    return nullptr;
}

// The read-only edition: every password operation ends at the edition gate,
// after the mount and extension checks, and leaves no reservation or count.
class StoragePasswordReaderGateTest : public ::testing::Test {
protected:
    // The content is filler and not a container. That is enough because every refusal here has to
    // come before the content matters.
    std::string storage(const std::string& name) {
        const std::string path = manager_.folder.path() + "/" + name;
        std::ofstream(path, std::ios::binary) << std::string(8192, 's');
        return path;
    }
    std::shared_ptr<ChangeStoragePasswordModel::Hooks> hooks() {
        return std::make_shared<LiveStoragePasswordHooks>(*manager_.manager, engine_.engine());
    }
    // Runs the task to its end and returns the text a user would see. A task that succeeds gives
    // an empty string, which then fails the caller's comparison. The two checks run after each
    // task, so one leaked reservation is reported at the call that caused it.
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
        return hooks()->addPassword(StorageURL::fileURL(path), "old-pass", "new-password", {}, {},
                                    std::make_shared<TVCSectorOpenCancellation>(randomUuid(), false, std::nullopt));
    }

    testing::FakeManager manager_;
    testing::RecordingPasswordEngine engine_;
};

// Each case passes the checks before the one it tests. The mounted file has a valid extension and
// still gets the mount text; the archive is not mounted and gets the extension text when a
// password is added.
TEST_F(StoragePasswordReaderGateTest, RefusalsComeInTheUsersOrder) {
    const std::string mounted = storage("mounted.tvc");
    manager_.manager->appendVolume(testing::mountedVolume("mounted", mounted, "/media/test/mounted"));
    EXPECT_EQ(refusal(hooks()->changePassword(StorageURL::fileURL(mounted), "a", "b")),
              "Close the storage before changing its password.");
    EXPECT_EQ(refusal(add(storage("archive.tva"))), "Select a Tessarine .tvc container or .tva archive.");
    EXPECT_EQ(refusal(add(storage("container.tvc"))), kReaderEditionText);
    // Changing a password accepts a .tva archive where adding one does not, so this file gets past
    // the extension check and reaches the edition gate.
    EXPECT_EQ(refusal(hooks()->changePassword(StorageURL::fileURL(storage("archive2.tva")), "a", "b")),
              kReaderEditionText);
    // Even the engine's lookup for a busied name is recorded as a call, so an empty list means
    // that the engine was not consulted at all.
    EXPECT_TRUE(engine_.calls.empty());
}

// The sheet over the default hooks: a container the full edition made (the
// fixture tool) keeps every byte, as cmp sees it, and the sheet says why.
TEST_F(StoragePasswordReaderGateTest, TheSheetShowsTheEditionTextAndTheFileStaysAsItWas) {
    const std::string tree = manager_.folder.path() + "/tree";
    std::filesystem::create_directories(tree);
    std::ofstream(tree + "/notes.txt") << "kept as it was\n";
    const std::string path = manager_.folder.path() + "/kept.tvc";
    {
        // The braces limit the variable to the fixture tool's run; the sheet gets its password
        // only from the typed fields.
        testing::ScopedEnvironment password("TVM_PASSWORD", "old-pass");
        ASSERT_EQ(testing::runProgram({TESSARINE_FIXTURE_EXE, "container", "--fs", "fat16", "--from", tree, path}), 0);
    }
    // Copied before the sheet exists, so it holds the bytes from before any attempt.
    const std::string reference = manager_.folder.path() + "/reference.tvc";
    std::filesystem::copy_file(path, reference);

    std::vector<ImportantNotificationEvent> events;
    auto* model =
        new ChangeStoragePasswordModel(testing::passwordSheetItem(path), StoragePasswordOperation::change,
                                       std::make_shared<LiveStoragePasswordHooks>(*manager_.manager),
                                       [&](const ImportantNotificationEvent& event) { events.push_back(event); });
    ChangeStoragePasswordView view(model, [](QWidget*, std::vector<StorageKeyFileSelection>, auto) {});
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // The new password has to be entered twice with the same text before the button can be
    // expected to be enabled.
    for (const auto& [placeholder, text] : std::vector<std::pair<QString, QString>>{
             {"Current password", "old-pass"}, {"New password", "new-pass"}, {"Verify new password", "new-pass"}}) {
        QLineEdit* field = readerSheetField(view, placeholder);
        ASSERT_NE(field, nullptr) << placeholder.toStdString();
        QTest::keyClicks(field, text);
    }
    ASSERT_TRUE(view.primaryButton()->isEnabled());
    view.primaryButton()->click();
    ASSERT_TRUE(testing::waitUntilIdle(*model));

    const QLabel* shown = readerSheetLabel(view, QString::fromStdString(kReaderEditionText));
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->isVisibleTo(&view));
    // Exactly one notification: the failure is reported once, not repeated and not only shown in
    // the sheet.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].title, "Storage password could not be changed");
    // The typed password survives the refusal, so the user need not enter it again.
    EXPECT_EQ(model->currentPassword(), "old-pass");
    EXPECT_EQ(testing::runProgram({"cmp", reference, path}), 0);
}

}  // namespace
}  // namespace tessarine
