/*
 * Drives the prompt with synthetic key events over the live fixture and compares the result with
 * the tree the container was made from. The container is made first, the model then checks its
 * source, and typing starts once that check is over. After the mount, the manager's list, the
 * kernel's mount table and a recursive diff must agree. The eject must then leave both the list
 * and the table empty.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QKeyEvent>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/ui/dialogs/password_field.h"
#include "app/ui/mount/mount_prompt_view.h"
#include "tests/app/ui/mount/real/live_mount_fixture.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/scripted_file_panels.h"

// The prompt as a person uses it: the password typed and Return, over the
// live volume manager, a real protection service and the real tessarinefs.

namespace tessarine {
namespace {

using testing::pumpFor;

// Delivered straight to the widget before the call returns, so the keys need neither window focus
// nor a turn of the event loop.
void press(QWidget* target, int key, const QString& text = {}) {
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &event);
}

TEST(MountPromptReal, TheTypedPasswordAndReturnMountAFat32ContainerReadOnly) {
    if (const std::string reason = testing::liveMountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    testing::LiveMountFixture live;
    ASSERT_TRUE(live.guard.ready());
    const std::string tree = live.work.file("tree");
    std::filesystem::create_directories(tree + "/Reports");
    std::ofstream(tree + "/notes.txt") << "what the storage keeps\n";
    std::ofstream(tree + "/Reports/2026.csv") << "month,total\n1,7\n";
    std::string failure;
    const std::string storage = live.makeFat32Container(tree, "Vault.tvc", "correct horse", failure);
    ASSERT_FALSE(storage.empty()) << failure;
    VolumeManager& manager = *live.manager;

    std::vector<std::string> events;
    MountPromptModel::Services services;
    services.panels = std::make_shared<testing::ScriptedFilePanels>();
    MountPromptModel model(
        storage, std::nullopt, manager, [&](const ImportantNotificationEvent& event) { events.push_back(event.title); },
        services);
    int finishes = 0;
    model.onFinish = [&] { ++finishes; };
    MountPromptView view(model, {services.panels, std::make_shared<testing::ScriptedAlertPresenter>(), nullptr});
    view.show();
    ASSERT_TRUE(pumpFor([&] { return !model.isCheckingSource(); }, std::chrono::seconds(30)));
    ASSERT_FALSE(model.sourceAccessError()) << *model.sourceAccessError();

    // Each character travels as the event's text with key 0, so the field has to take its input
    // from the text.
    for (const QChar c : QStringLiteral("correct horse")) press(&view.passwordField(), 0, QString(c));
    press(&view.passwordField(), Qt::Key_Return);
    // This wait also ends at once when Return started nothing; the check of isFinished below tells
    // that apart from a mount that went through.
    ASSERT_TRUE(pumpFor([&] { return !model.isMounting(); }, std::chrono::seconds(120)));
    ASSERT_TRUE(model.isFinished()) << model.errorMessage().value_or("") << "\n" << manager.log().toStdString();
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(events, std::vector<std::string>{"Storage mounted"});
    ASSERT_EQ(manager.volumes().size(), 1u);
    // Copied, because the eject takes the entry out of the manager's list while this value is
    // still in use.
    const MountedVolume volume = manager.volumes()[0];
    EXPECT_TRUE(volume.readOnly);
    EXPECT_EQ(live.mountsBelowRoot(), std::vector<std::string>{volume.mountPoint});
    std::string differences;
    EXPECT_EQ(testing::runProgram({"diff", "-r", volume.mountPoint, tree}, &differences), 0) << differences;

    EXPECT_EQ(live.eject(volume), "");
    EXPECT_TRUE(live.mountsBelowRoot().empty());
    EXPECT_TRUE(manager.volumes().empty());
}

}  // namespace
}  // namespace tessarine
