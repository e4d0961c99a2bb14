// A picture for a person to look at: the properties window of a FAT32
// container mounted through the live volume manager, with two real processes
// holding files in it, measured by the live hooks (statvfs, the process table).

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

#include "app/runtime/clock.h"
#include "app/ui/mount/live_mounted_storage_properties_hooks.h"
#include "app/ui/mount/mounted_storage_properties_view.h"
#include "tests/app/runtime/event_pump.h"
#include "tests/app/ui/mount/real/live_mount_fixture.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/window_screenshot.h"

// POSIX leaves declaring environ to the program; posix_spawn below passes it on, so the children
// get this process's environment.
extern char** environ;

namespace tessarine {
namespace {

// Sleeping children named by the links they run through, each holding files.
class ScreenshotHolders {
public:
    // Signals every child before waiting for the first, then reaps them all. Once the waits
    // return, the children's descriptors are closed and no longer keep the volume busy.
    ~ScreenshotHolders() {
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    // Linux names a process after the file name it was executed by, so running sleep through a
    // link called writer gives a process called writer. The given files become the child's open
    // descriptors, in their order from 3 upward.
    bool start(const std::string& program, const std::vector<std::string>& files) {
        std::error_code ignored;
        // Errors are dropped here because a missing link shows up as a failed spawn below.
        std::filesystem::create_symlink(std::filesystem::canonical("/usr/bin/sleep", ignored), program, ignored);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Gives the child its own standard streams, so it does not hold on to the test's input and
        // output.
        for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
        // An open action replaces whatever the child inherited under that number, so the parent's
        // own descriptors at 3 and above do not matter.
        int fd = 3;
        for (const std::string& file : files)
            posix_spawn_file_actions_addopen(&actions, fd++, file.c_str(), O_RDONLY, 0);
        // The argument vector takes pointers to writable characters, hence strings and not
        // literals. Ten minutes also bounds the life of a child that is never killed.
        std::string seconds = "600";
        std::string name = program;
        char* argv[] = {name.data(), seconds.data(), nullptr};
        pid_t pid = -1;
        const bool started = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        // Kept only after a successful spawn: a pid left at -1 would make the destructor's kill
        // signal every process it is allowed to reach.
        if (started) pids_.push_back(pid);
        return started;
    }

private:
    std::vector<pid_t> pids_;
};

// The desktop's services as no-ops.
struct IdleServices final : MountedStoragePropertiesModel::LiveServices {
    void revealFile(const std::string&) override {}
    void openFolder(const std::string&) override {}
    QCoro::Task<> ejectInteractively(MountedVolume) override { co_return; }
};

// The window over the live hooks of the manager that mounted the volume.
void showProperties(VolumeManager& manager, const MountedVolume& volume) {
    LiveClock clock;
    testing::ScriptedAlertPresenter presenter;
    MountedStoragePropertiesModel model(
        volume, std::make_unique<LiveMountedStoragePropertiesHooks>(manager, std::make_shared<IdleServices>()), clock);
    const std::string root = volume.mountPoint;
    {
        // Declared after the model and the presenter and closed in by its own block, so the view,
        // which refers to both, is destroyed before them.
        QWidget window;
        window.setWindowTitle("Sample Properties");
        auto* layout = new QVBoxLayout(&window);
        // Adding the view to the window's layout makes the window its parent, and the window
        // deletes it.
        auto* view = new MountedStoragePropertiesView(model, presenter);
        view->setFixedWidth(kPropertiesContentWidth);
        layout->addWidget(view);
        window.show();
        // A sample time alone could belong to a refresh that is followed by another, so the model
        // must also be at rest before its snapshot is read.
        ASSERT_TRUE(testing::pumpEventsUntil([&] { return model.snapshot().sampledAt && !model.isRefreshing(); }));
        ASSERT_EQ(model.snapshot().processes.size(), 2u);
        EXPECT_EQ(model.snapshot().processes[0].name, "viewer");
        // The viewer opened the photo first and the root second, yet the root is expected first:
        // the paths do not follow the descriptor numbers. Likewise viewer is expected before
        // writer, which was started earlier.
        EXPECT_EQ(model.snapshot().processes[0].openPaths, (std::vector<std::string>{root, root + "/Photo.jpg"}));
        EXPECT_EQ(model.snapshot().processes[1].name, "writer");
        EXPECT_TRUE(model.snapshot().usedBytes.has_value());
        EXPECT_TRUE(
            testing::hasMoreThanOneColour(testing::saveWindowScreenshot(window, "mounted-storage-properties-live")));
    }
    // The monitor ends once its view is gone.
    for (int turn = 0; turn < 100; ++turn) QCoreApplication::processEvents();
}

TEST(MountedStoragePropertiesScreenshot, AVolumeWithTwoProcessesHoldingFiles) {
    if (const std::string reason = testing::liveMountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    testing::LiveMountFixture live;
    ASSERT_TRUE(live.guard.ready());
    const std::string tree = live.work.file("Sample");
    std::filesystem::create_directories(tree + "/Documents");
    for (const std::string& file : {tree + "/Documents/Plan.odt", tree + "/Notes.txt", tree + "/Photo.jpg"})
        std::ofstream(file) << std::string(300000, 'x');
    std::string failure;
    const std::string storage = live.makeFat32Container(tree, "Sample.tvc", "sample", failure);
    ASSERT_FALSE(storage.empty()) << failure;

    const std::optional<MountedVolume> volume = live.mountReadOnly(storage, "sample", failure);
    ASSERT_TRUE(volume) << failure;
    const std::string root = volume->mountPoint;

    {
        // The block ends the holders before the eject below, which is made without force while
        // nothing should still have files open.
        ScreenshotHolders holders;
        ASSERT_TRUE(holders.start(live.work.file("writer"), {root + "/Documents/Plan.odt", root + "/Notes.txt"}));
        // The root is a directory, which can be opened read-only like a file and counts as an open
        // path of the process.
        ASSERT_TRUE(holders.start(live.work.file("viewer"), {root + "/Photo.jpg", root}));
        showProperties(*live.manager, *volume);
    }
    EXPECT_EQ(live.eject(*volume), "");
    EXPECT_TRUE(live.mountsBelowRoot().empty());
}

}  // namespace
}  // namespace tessarine
