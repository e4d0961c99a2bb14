// "Show Source in File Manager" against a real D-Bus peer: a stand-in for
// the freedesktop file manager on a private session bus.

#include "app/ui/dialogs/file_manager_reveal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QPushButton>

#include <fstream>
#include <sstream>

#include "app/runtime/clock.h"
#include "app/ui/mount/mounted_storage_properties_model.h"
#include "app/ui/mount/mounted_storage_properties_view.h"
#include "platform/process/run_process.h"
#include "tests/app/runtime/event_pump.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/temporary_folder.h"

extern char** environ;

namespace tessarine {
namespace {

// Lets what is queued on the main actor run.
void settleRevealEvents() {
    for (int turn = 0; turn < 100; ++turn) QCoreApplication::processEvents();
}

constexpr const char* kFileManagerStandIn = R"(
import sys, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
class FileManager(dbus.service.Object):
    @dbus.service.method('org.freedesktop.FileManager1', in_signature='ass', out_signature='')
    def ShowItems(self, uris, startup_id):
        with open(sys.argv[2], 'a') as out:
            out.write('\n'.join(uris) + '\n')
name = dbus.service.BusName('org.freedesktop.FileManager1', bus)
FileManager(bus, '/org/freedesktop/FileManager1')
print('ready', flush=True)
GLib.MainLoop().run()
)";

// A child whose standard output the test reads; killed and reaped by pid.
class RevealChild {
public:
    RevealChild(std::vector<std::string> argv, int outputDescriptor) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], outputDescriptor);
        if (outputDescriptor != STDOUT_FILENO)
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (std::string& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[1]);
        output_ = pipe[0];
    }
    ~RevealChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) ::close(output_);
    }
    RevealChild(const RevealChild&) = delete;
    RevealChild& operator=(const RevealChild&) = delete;

    // The first line it writes, within ten seconds; "" when none.
    std::string firstLine() {
        std::string line;
        pollfd waiting{output_, POLLIN, 0};
        while (line.find('\n') == std::string::npos && ::poll(&waiting, 1, 10000) > 0) {
            char buffer[256];
            const ssize_t got = ::read(output_, buffer, sizeof buffer);
            if (got <= 0) break;
            line.append(buffer, size_t(got));
        }
        return line.find('\n') == std::string::npos ? "" : line.substr(0, line.find('\n'));
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

// A session bus of the test's own, without service activation.
class PrivateRevealBus {
public:
    PrivateRevealBus() {
        if (folder_.path().empty()) return;
        const std::string config = folder_.file("bus.conf");
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:path="
                              << folder_.file("bus")
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        daemon_ =
            std::make_unique<RevealChild>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config,
                                                                   "--nofork", "--print-address=3"},
                                          3);
        address_ = daemon_->firstLine();
    }
    const std::string& address() const { return address_; }
    std::string file(const std::string& name) const { return folder_.file(name); }

private:
    testing::TemporaryFolder folder_;
    std::unique_ptr<RevealChild> daemon_;
    std::string address_;
};

std::string revealFileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A properties window whose "Show Source" reveals through the bus.
struct RevealingWindow {
    RevealingWindow(const std::string& containerPath, QDBusConnection bus) {
        MountedVolume volume;
        volume.name = "My Vault";
        volume.containerPath = containerPath;
        volume.mountPoint = "/media/u/My Vault";
        MountedStoragePropertiesModel::Hooks hooks;
        hooks.load = [](MountedVolume) -> QCoro::Task<MountedStoragePropertiesSnapshot> {
            MountedStoragePropertiesSnapshot snapshot;
            snapshot.sampledAt = std::chrono::system_clock::now();
            co_return snapshot;
        };
        hooks.isMounted = [](const MountedVolume&) { return true; };
        hooks.revealSource = [this, bus](MountedVolume shown) -> QCoro::Task<> {
            revealInFileManager(
                {shown.containerPath}, [this](const std::string& folder) { opened.push_back(folder); }, bus);
            co_return;
        };
        hooks.revealVolume = [](const MountedVolume&) {};
        hooks.forgetPassword = [](MountedVolume) -> QCoro::Task<> { co_return; };
        hooks.eject = [](MountedVolume) -> QCoro::Task<> { co_return; };
        model = std::make_unique<MountedStoragePropertiesModel>(volume, hooks, clock);
        view = std::make_unique<MountedStoragePropertiesView>(*model, presenter);
        view->show();
    }
    ~RevealingWindow() {
        // The monitor ends in a later turn once the view is gone.
        view.reset();
        settleRevealEvents();
    }
    void pressShowSource() {
        for (QPushButton* button : view->findChildren<QPushButton*>())
            if (button->text() == "Show Source in File Manager") button->click();
    }

    LiveClock clock;
    testing::ScriptedAlertPresenter presenter;
    std::vector<std::string> opened;
    std::unique_ptr<MountedStoragePropertiesModel> model;
    std::unique_ptr<MountedStoragePropertiesView> view;
};

TEST(FileManagerReveal, ShowSourceSelectsTheFileThroughTheFileManagerService) {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "needs dbus-daemon";
    PrivateRevealBus bus;
    ASSERT_FALSE(bus.address().empty()) << "the private bus did not start";
    const std::string received = bus.file("received");
    RevealChild standIn({"/usr/bin/python3", "-c", kFileManagerStandIn, bus.address(), received}, STDOUT_FILENO);
    if (standIn.firstLine() != "ready") GTEST_SKIP() << "needs python3-dbus and python3-gi for the stand-in";
    const std::string storage = bus.file("My Vault #1.tvc");
    const ProcessResult uri = runProcess(
        "/usr/bin/python3", {"-c", "import pathlib, sys; print(pathlib.Path(sys.argv[1]).as_uri())", storage});
    ASSERT_EQ(uri.status, 0);
    {
        // Every copy of the connection goes before it is closed.
        QDBusConnection connection =
            QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "file-manager-reveal-test");
        ASSERT_TRUE(connection.isConnected());
        RevealingWindow window(storage, connection);
        window.pressShowSource();
        ASSERT_TRUE(testing::pumpEventsUntil([&] { return !revealFileText(received).empty(); }));
        EXPECT_EQ(revealFileText(received), uri.output + "\n");
        settleRevealEvents();
        EXPECT_TRUE(window.opened.empty());
    }
    QDBusConnection::disconnectFromBus("file-manager-reveal-test");
}

TEST(FileManagerReveal, WithoutTheServiceTheFolderIsOpened) {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "needs dbus-daemon";
    PrivateRevealBus bus;
    ASSERT_FALSE(bus.address().empty());
    {
        QDBusConnection connection =
            QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "file-manager-reveal-none");
        ASSERT_TRUE(connection.isConnected());
        RevealingWindow window("/home/u/Storages/Vault.tvc", connection);
        window.pressShowSource();
        ASSERT_TRUE(testing::pumpEventsUntil([&] { return !window.opened.empty(); }));
        EXPECT_EQ(window.opened, std::vector<std::string>{"/home/u/Storages"});
        settleRevealEvents();
    }
    QDBusConnection::disconnectFromBus("file-manager-reveal-none");

    // No bus at all: the folder at once.
    RevealingWindow offline("/Vault.tvc", QDBusConnection("no-such-connection"));
    offline.pressShowSource();
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return !offline.opened.empty(); }));
    EXPECT_EQ(offline.opened, std::vector<std::string>{"/"});
}

}  // namespace
}  // namespace tessarine
