// A picture for a person to look at: the properties window of a mounted
// volume with two real processes holding files in it, measured by the live
// snapshot (statvfs, the process table).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QLabel>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>
#include <optional>

#include "app/runtime/blocking_work.h"
#include "app/runtime/clock.h"
#include "app/ui/mount/mounted_storage_properties_model.h"
#include "app/ui/mount/mounted_storage_properties_view.h"
#include "tests/app/runtime/event_pump.h"
#include "tests/support/memory_keychain_items.h"
#include "tests/support/scoped_keychain_value.h"
#include "tests/support/scoped_tmpfs.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/window_screenshot.h"

// Mounts a private tmpfs, lets two sleeping child processes hold files open in it, and shows the
// properties view over a model whose load hook takes the real snapshot through the blocking-work
// runner. Once the first load is stored, the process list is checked against the files handed to
// the children and the window is saved as a picture. The mount has to exist before the children
// start and outlast them, because open files keep it busy. The holders are therefore declared
// after the volume and destroyed before it.
extern char** environ;

namespace tessarine {
namespace {

// A tmpfs of its own standing for the mounted volume, with room beside it.
class ScreenshotVolume {
public:
    ScreenshotVolume() {
        // The tmpfs sits on a subfolder, so paths from beside() lie outside the mount. Without a
        // temporary folder it stays empty and mounted() is false.
        if (!folder_.path().empty()) tmpfs_.emplace(folder_.file("Sample"), "size=64m");
    }
    bool mounted() const { return tmpfs_ && tmpfs_->mounted(); }
    // Dereferences the optional, so mounted() must have been true first.
    const std::string& mountPoint() const { return tmpfs_->point(); }
    std::string beside(const std::string& name) const { return folder_.file(name); }

private:
    // Declared before the tmpfs, so the folder is removed only after the mount inside it is gone.
    testing::TemporaryFolder folder_;
    std::optional<testing::ScopedTmpfs> tmpfs_;
};

// Sleeping children named by the links they run through, each holding files.
class ScreenshotHolders {
public:
    ~ScreenshotHolders() {
        // All children are signalled before any is waited for. Reaping them ensures that their
        // files are closed by the time the volume is unmounted.
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    bool start(const std::string& program, const std::vector<std::string>& files) {
        std::error_code ignored;
        // Linux names a process after the last part of the path it was executed through, so the
        // link makes the child appear as "writer" rather than "sleep". A failure here is ignored
        // because the spawn below then fails.
        std::filesystem::create_symlink(std::filesystem::canonical("/usr/bin/sleep", ignored), program, ignored);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
        // Held files follow the three standard descriptors: the writer gets Plan.odt on 3 and
        // Notes.txt on 4. If one cannot be opened the spawn fails, so a true result means that all
        // of them are held.
        int fd = 3;
        for (const std::string& file : files)
            posix_spawn_file_actions_addopen(&actions, fd++, file.c_str(), O_RDONLY, 0);
        std::string seconds = "600";
        std::string name = program;
        char* argv[] = {name.data(), seconds.data(), nullptr};
        pid_t pid = -1;
        const bool started = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        // Only a started child is recorded. After a failure pid may still be -1, and kill(-1)
        // would signal every process the caller is allowed to signal.
        if (started) pids_.push_back(pid);
        return started;
    }

private:
    std::vector<pid_t> pids_;
};

TEST(MountedStoragePropertiesScreenshot, AVolumeWithTwoProcessesHoldingFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs of its own";
    ScopedKeychainValue keychain(std::make_shared<MemoryKeychainItems>());
    ScreenshotVolume image;
    ASSERT_TRUE(image.mounted());
    const std::string root = image.mountPoint();
    std::filesystem::create_directory(root + "/Documents");
    for (const std::string& file : {root + "/Documents/Plan.odt", root + "/Notes.txt", root + "/Photo.jpg"})
        std::ofstream(file) << std::string(300000, 'x');
    ScreenshotHolders holders;
    ASSERT_TRUE(holders.start(image.beside("writer"), {root + "/Documents/Plan.odt", root + "/Notes.txt"}));
    // The mount point itself is opened as a directory, which counts as use of the volume just as
    // an open file does.
    ASSERT_TRUE(holders.start(image.beside("viewer"), {root + "/Photo.jpg", root}));

    MountedVolume volume;
    volume.id = Uuid();
    volume.name = "Sample";
    volume.containerPath = image.beside("Sample.tvc");
    volume.mountPoint = root;
    volume.readOnly = true;
    MountedStoragePropertiesModel::Hooks hooks;
    hooks.load = [](MountedVolume shown) -> QCoro::Task<MountedStoragePropertiesSnapshot> {
        auto load = [shown] { return loadMountedStorageSnapshot(shown, shown.id); };
        co_return co_await runBlockingWork(WorkPriority::userInitiated, std::move(load));
    };
    hooks.isMounted = [](const MountedVolume&) { return true; };
    hooks.revealSource = [](MountedVolume) -> QCoro::Task<> { co_return; };
    hooks.revealVolume = [](const MountedVolume&) {};
    hooks.forgetPassword = [](MountedVolume) -> QCoro::Task<> { co_return; };
    hooks.eject = [](MountedVolume) -> QCoro::Task<> { co_return; };
    LiveClock clock;
    testing::ScriptedAlertPresenter presenter;
    MountedStoragePropertiesModel model(volume, hooks, clock);
    {
        // The inner block destroys the window, and with it the view, before the model that the
        // view refers to.
        QWidget window;
        window.setWindowTitle("Sample Properties");
        auto* layout = new QVBoxLayout(&window);
        auto* view = new MountedStoragePropertiesView(model, presenter);
        view->setFixedWidth(kPropertiesContentWidth);
        layout->addWidget(view);
        window.show();
        // The sample time appears with the first stored snapshot; checking the refresh flag too
        // makes sure that load has ended.
        ASSERT_TRUE(testing::pumpEventsUntil([&] { return model.snapshot().sampledAt && !model.isRefreshing(); }));
        ASSERT_EQ(model.snapshot().processes.size(), 2u);
        // The list is ordered by name, so the viewer comes first although the writer was started
        // first. Its paths are sorted too: the root was opened last and is listed first.
        EXPECT_EQ(model.snapshot().processes[0].name, "viewer");
        EXPECT_EQ(model.snapshot().processes[0].openPaths, (std::vector<std::string>{root, root + "/Photo.jpg"}));
        EXPECT_EQ(model.snapshot().processes[1].name, "writer");
        EXPECT_TRUE(model.snapshot().usedBytes.has_value());
        EXPECT_TRUE(
            testing::hasMoreThanOneColour(testing::saveWindowScreenshot(window, "mounted-storage-properties-live")));
    }
    // The monitor ends once its view is gone.
    for (int turn = 0; turn < 100; ++turn) QCoreApplication::processEvents();
}

}  // namespace
}  // namespace tessarine
