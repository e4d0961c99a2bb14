#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QApplication>
#include <QKeyEvent>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/protection/storage_guard_mount_preparation.h"
#include "app/ui/dialogs/password_field.h"
#include "app/ui/mount/mount_prompt_view.h"
#include "app/volumes/system/live_mount_members.h"
#include "app/volumes/system/live_volume_manager_system.h"
#include "platform/keychain/live_keychain_items.h"
#include "tests/guard/control/running_guard.h"
#include "tests/support/loop_mount.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scoped_keychain_value.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/scripted_file_panels.h"
#include "tests/support/temporary_folder.h"

// The prompt as a person uses it: the password typed and Return, over the
// live volume manager, a real protection service and the real tessarinefs.

namespace tessarine {
namespace {

std::vector<std::string> tessarineMountsBelow(const std::string& root) {
    std::vector<std::string> points;
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, source, point;
        fields >> id >> parent >> device >> source >> point;
        if (point.rfind(root + "/", 0) == 0 && line.find(" - fuse.tessarine ") != std::string::npos)
            points.push_back(point);
    }
    return points;
}

// Whatever the test leaves mounted below the root is detached when it ends.
struct DetachBelow {
    ~DetachBelow() {
        for (const std::string& point : tessarineMountsBelow(root)) ::umount2(point.c_str(), MNT_DETACH);
    }
    std::string root;
};

bool pumpFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

void press(QWidget* target, int key, const QString& text = {}) {
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &event);
}

TEST(MountPromptReal, TheTypedPasswordAndReturnMountAFat32ContainerReadOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "the protection service runs as root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";

    guard_testing::RunningGuard guard;
    ASSERT_TRUE(guard.ready());
    DetachBelow detach{guard.file("mnt")};
    testing::TemporaryFolder work;
    const std::string tree = work.file("tree");
    std::filesystem::create_directories(tree + "/Reports");
    std::ofstream(tree + "/notes.txt") << "what the storage keeps\n";
    std::ofstream(tree + "/Reports/2026.csv") << "month,total\n1,7\n";
    std::filesystem::create_directories(guard.file("storages"));
    const std::string storage = guard.file("storages/Vault.tvc");
    {
        testing::ScopedEnvironment password("TVM_PASSWORD", "correct horse");
        std::string output;
        ASSERT_EQ(testing::runProgram({TESSARINE_FIXTURE_EXE, "container", "--fs", "fat32", "--from", tree, storage},
                                      &output),
                  0)
            << output;
    }

    testing::ScopedEnvironment variables;
    variables.set("TESSARINE_GUARD_SOCKET", guard.socket());
    variables.set("TESSARINE_GUARD_EXE", std::string(TESSARINE_GUARD_BINARY));
    variables.set("TESSARINE_FS_EXE", std::string(TESSARINEFS_PATH));
    variables.set("TESSARINE_MOUNT_ROOT", guard.file("mnt"));
    variables.set("XDG_RUNTIME_DIR", work.file("runtime"));
    variables.set("TESSARINE_KEYCHAIN_DIR", nullptr);
    std::filesystem::create_directories(work.file("runtime"));
    std::filesystem::permissions(work.file("runtime"), std::filesystem::perms::owner_all);
    ScopedKeychainValue keychain(std::make_shared<LiveKeychainItems>());

    LiveSystemOptions options;
    options.mounts = liveMountOperations();
    options.guard = liveStorageGuardVolumeOperations();
    options.recentContainersFile = work.file("recent.json");
    options.defaults.emplace(std::filesystem::path(work.file("defaults.json")));
    VolumeManager::Environment environment;
    environment.defaults.emplace(std::filesystem::path(work.file("manager-defaults.json")));
    VolumeManager manager(
        makeLiveVolumeManagerSystem(std::move(options)), [](const ImportantNotificationEvent&) {},
        std::move(environment));
    // No earlier process of this test left native sessions behind.
    manager.setNativeRecoveryInventoryValid(true);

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

    for (const QChar c : QStringLiteral("correct horse")) press(&view.passwordField(), 0, QString(c));
    press(&view.passwordField(), Qt::Key_Return);
    ASSERT_TRUE(pumpFor([&] { return !model.isMounting(); }, std::chrono::seconds(120)));
    ASSERT_TRUE(model.isFinished()) << model.errorMessage().value_or("") << "\n" << manager.log().toStdString();
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(events, std::vector<std::string>{"Storage mounted"});
    ASSERT_EQ(manager.volumes().size(), 1u);
    const MountedVolume volume = manager.volumes()[0];
    EXPECT_TRUE(volume.readOnly);
    EXPECT_EQ(tessarineMountsBelow(guard.file("mnt")), std::vector<std::string>{volume.mountPoint});
    std::string differences;
    EXPECT_EQ(testing::runProgram({"diff", "-r", volume.mountPoint, tree}, &differences), 0) << differences;

    bool ejected = false;
    std::string ejectFailure;
    auto eject = [&]() -> QCoro::Task<> {
        try {
            co_await manager.eject(volume, false);
        } catch (const std::exception& error) {
            ejectFailure = error.what();
        }
        ejected = true;
    };
    auto running = eject();
    ASSERT_TRUE(pumpFor([&] { return ejected; }, std::chrono::seconds(60)));
    EXPECT_TRUE(ejectFailure.empty()) << ejectFailure;
    EXPECT_TRUE(tessarineMountsBelow(guard.file("mnt")).empty());
    EXPECT_TRUE(manager.volumes().empty());
}

}  // namespace
}  // namespace tessarine
