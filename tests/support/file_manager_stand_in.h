#pragma once

// A session bus of the test's own, without service activation, with a
// python3-dbus stand-in for the freedesktop file manager on it: every URI
// that ShowItems (and, apart, ShowFolders) receives is kept, one a line. The bus and the stand-in run
// under setpriv --pdeathsig and are stopped by their pids. skipReason() names
// a missing program; connection() is a Qt connection to the bus, closed when
// the object goes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusConnection>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temporary_folder.h"

extern char** environ;

namespace tessarine::testing {

// A child whose output on `outputDescriptor` the test reads; killed and
// reaped by pid.
class ReadChild {
public:
    ReadChild(std::vector<std::string> argv, int outputDescriptor) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) return;
        if (::access("/usr/bin/setpriv", X_OK) == 0)
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"});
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
    ~ReadChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) ::close(output_);
    }
    ReadChild(const ReadChild&) = delete;
    ReadChild& operator=(const ReadChild&) = delete;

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

// A bus of the test's own, and a Qt connection named `connectionName` to it.
class PrivateSessionBus {
public:
    explicit PrivateSessionBus(std::string connectionName) : connectionName_(std::move(connectionName)) {
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
            skipReason_ = "needs dbus-daemon";
            return;
        }
        const std::string config = folder_.file("bus.conf");
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:path="
                              << folder_.file("bus")
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        daemon_ =
            std::make_unique<ReadChild>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config,
                                                                 "--nofork", "--print-address=3"},
                                        3);
        address_ = daemon_->firstLine();
        if (address_.empty()) failure_ = "the private bus did not start";
    }
    ~PrivateSessionBus() {
        // Copies of the connection still held close it when they go.
        if (connected_) QDBusConnection::disconnectFromBus(QString::fromStdString(connectionName_));
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    const std::string& skipReason() const { return skipReason_; }
    const std::string& failure() const { return failure_; }
    const std::string& address() const { return address_; }
    std::string file(const std::string& name) const { return folder_.file(name); }

    QDBusConnection connection() {
        connected_ = true;
        return QDBusConnection::connectToBus(QString::fromStdString(address_), QString::fromStdString(connectionName_));
    }

protected:
    std::string skipReason_;
    std::string failure_;

private:
    TemporaryFolder folder_;
    std::string connectionName_;
    std::unique_ptr<ReadChild> daemon_;
    std::string address_;
    bool connected_ = false;
};

// The bus with the file manager's stand-in owning org.freedesktop.FileManager1.
class FileManagerStandIn : public PrivateSessionBus {
public:
    explicit FileManagerStandIn(std::string connectionName) : PrivateSessionBus(std::move(connectionName)) {
        if (!skipReason_.empty() || !failure_.empty()) return;
        standIn_ = std::make_unique<ReadChild>(
            std::vector<std::string>{"/usr/bin/python3", "-c", kScript, address(), file("received"), file("folders")},
            STDOUT_FILENO);
        if (standIn_->firstLine() != "ready") skipReason_ = "needs python3-dbus and python3-gi for the stand-in";
    }

    // The URIs received so far, in order; a line still being written is not yet one.
    std::vector<std::string> shownItems() const { return lines("received"); }
    std::vector<std::string> shownFolders() const { return lines("folders"); }

    // A file URI as Python's pathlib writes it: an oracle for the encoding.
    static std::string uriOf(const std::string& path) {
        ReadChild python(
            {"/usr/bin/python3", "-c", "import pathlib, sys; print(pathlib.Path(sys.argv[1]).as_uri())", path},
            STDOUT_FILENO);
        return python.firstLine();
    }

private:
    std::vector<std::string> lines(const std::string& name) const {
        std::ifstream in(file(name));
        std::stringstream text;
        text << in.rdbuf();
        std::vector<std::string> uris;
        const std::string all = text.str();
        for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
            uris.push_back(all.substr(start, end - start));
        return uris;
    }

    static constexpr const char* kScript = R"(
import sys, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
class FileManager(dbus.service.Object):
    @dbus.service.method('org.freedesktop.FileManager1', in_signature='ass', out_signature='')
    def ShowItems(self, uris, startup_id):
        with open(sys.argv[2], 'a') as out:
            out.write(''.join(uri + '\n' for uri in uris))
    @dbus.service.method('org.freedesktop.FileManager1', in_signature='ass', out_signature='')
    def ShowFolders(self, uris, startup_id):
        with open(sys.argv[3], 'a') as out:
            out.write(''.join(uri + '\n' for uri in uris))
name = dbus.service.BusName('org.freedesktop.FileManager1', bus)
FileManager(bus, '/org/freedesktop/FileManager1')
print('ready', flush=True)
GLib.MainLoop().run()
)";

    std::unique_ptr<ReadChild> standIn_;
};

}  // namespace tessarine::testing
