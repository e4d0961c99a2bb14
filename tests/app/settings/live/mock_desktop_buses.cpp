/*
 * Runs two private D-Bus daemons, one standing for the system bus and one for the session bus, and
 * puts dbusmock processes on them for tests to talk to. The constructor looks for the programs,
 * starts the daemons and opens a Qt connection to each. It leaves a skip reason when a program is
 * missing and a failure text for other trouble, and with either set no mock is started. Starting a
 * mock returns once its bus name is owned, and calls then go over the same connections. Mocks end
 * first, then the connections, then the daemons.
 */
#include "tests/app/settings/live/mock_desktop_buses.h"

#include <QDBusConnectionInterface>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

// spawnProcess copies these entries into the environment of each child, except those it replaces.
extern char** environ;

namespace tessarine::testing {

namespace {

// Searches fixed folders instead of PATH and returns the first executable match. An empty result
// means not installed.
std::string installedProgram(const std::string& name) {
    for (const char* folder : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        const std::string path = folder + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// Spawns `argv` with the test's environment plus `extra`; stdin from
// /dev/null, stdout and stderr to `output`, descriptor 3 to `descriptor3`
// when that is not negative. The child ends with the test process.
pid_t spawnProcess(std::vector<std::string> argv, const std::vector<std::string>& extra, const std::string& output,
                   int descriptor3 = -1) {
    const std::string setpriv = installedProgram("setpriv");
    // setpriv asks the kernel to send TERM to the child when its parent dies, then executes the
    // real program under the same process number, so stopProcess reaches that program. Where
    // setpriv is absent the child starts without this tie.
    if (!setpriv.empty()) argv.insert(argv.begin(), {setpriv, "--pdeathsig", "TERM", "--"});
    // args holds pointers into the strings of argv, so argv must not change from here on; the
    // insertion above has to come earlier. posix_spawn finds the end of the list by its null
    // pointer.
    std::vector<char*> args;
    for (auto& argument : argv) args.push_back(argument.data());
    args.push_back(nullptr);
    std::vector<std::string> environment = extra;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        // The "=" is part of the comparison so that a name does not match a longer one that begins
        // with it: "HOME" matches "HOME=/x" but not "HOMEPAGE=/x". Leaving the inherited entry in
        // would give the child two values for one name.
        for (const auto& mine : extra) replaced = replaced || mine.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced) environment.push_back(text);
    }
    // Pointers are collected only after environment has stopped growing, because push_back can
    // move its strings.
    std::vector<char*> env;
    for (auto& entry : environment) env.push_back(entry.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The child carries out these actions in order, so stdout must be open before stderr is made a
    // copy of it. O_APPEND lets several mocks write to one log without overwriting each other.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // The pipe is close-on-exec, but the copy that dup2 makes is not, so the child has descriptor
    // 3 after the exec.
    if (descriptor3 >= 0) posix_spawn_file_actions_adddup2(&actions, descriptor3, 3);
    pid_t pid = -1;
    // posix_spawn returns an error number and may leave pid undefined, so a failure is turned into
    // -1 here.
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The test at the top matters because kill with 0 or -1 would signal a whole group of processes.
// waitpid blocks until the child is gone and reaps it, and the -1 makes a second call do nothing.
void stopProcess(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
}

}  // namespace

MockDesktopBuses::MockDesktopBuses() {
    busDaemon_ = installedProgram("dbus-daemon");
    python_ = installedProgram("python3");
    if (busDaemon_.empty()) {
        skipReason_ = "dbus-daemon is not installed";
        return;
    }
    // Looks for the package's file in the folder for distribution packages, so a dbusmock
    // installed elsewhere counts as missing.
    if (python_.empty() || access("/usr/lib/python3/dist-packages/dbusmock/__init__.py", R_OK) != 0) {
        skipReason_ = "python3-dbusmock is not installed";
        return;
    }
    if (folder_.path().empty()) {
        failure_ = "no temporary folder";
        return;
    }
    // Stops at the first bus that fails, and startBus has then set failure_. The connection names
    // stay empty, which tells the destructor that there is nothing to disconnect.
    if (!startBus("system", systemAddress_, systemPid_) || !startBus("session", sessionAddress_, sessionPid_)) return;
    // Qt keeps connections in one table for the whole process, and the folder's path keeps the
    // names of different fixtures apart.
    systemName_ = QString::fromStdString("system:" + folder_.path());
    sessionName_ = QString::fromStdString("session:" + folder_.path());
    QDBusConnection system = QDBusConnection::connectToBus(QString::fromStdString(systemAddress_), systemName_);
    QDBusConnection session = QDBusConnection::connectToBus(QString::fromStdString(sessionAddress_), sessionName_);
    if (!system.isConnected() || !session.isConnected()) failure_ = "the private buses refused a connection";
}

MockDesktopBuses::~MockDesktopBuses() {
    stopMocks();
    if (!systemName_.isEmpty()) QDBusConnection::disconnectFromBus(systemName_);
    if (!sessionName_.isEmpty()) QDBusConnection::disconnectFromBus(sessionName_);
    stopProcess(systemPid_);
    stopProcess(sessionPid_);
}

QDBusConnection MockDesktopBuses::connection(Bus bus) const {
    // This constructor looks up an existing connection by its name and opens none. A name that was
    // never connected gives an object that reports itself as not connected.
    return QDBusConnection(bus == Bus::system ? systemName_ : sessionName_);
}

bool MockDesktopBuses::startBus(const std::string& name, std::string& address, pid_t& pid) {
    // No service activation and no policy beyond the test's user: nothing but
    // this fixture's mocks can own a name.
    const std::string config = folder_.file(name + ".conf");
    {
        // The braces around the stream close the file, and so flush it, before the daemon reads
        // it.
        std::ofstream file(config);
        file << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><keep_umask/><listen>unix:path="
             << folder_.file(name + ".bus")
             << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    int pipeEnds[2];
    // Close-on-exec keeps both ends out of the child, apart from the copy made for it at
    // descriptor 3.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        failure_ = "no pipe";
        return false;
    }
    pid = spawnProcess({busDaemon_, "--config-file=" + config, "--nofork", "--print-address=3"}, {},
                       folder_.file(name + ".log"), pipeEnds[1]);
    // With the parent's write end closed, a daemon that dies early shows up as end of file.
    // Otherwise the loop below would wait for its timeout.
    close(pipeEnds[1]);
    std::string line;
    pollfd readable{pipeEnds[0], POLLIN, 0};
    // The address can arrive in pieces, so reading goes on until a newline, the end of the file or
    // ten seconds without data. A failed spawn skips the loop and is reported by the check after
    // it.
    while (pid > 0 && line.find('\n') == std::string::npos && poll(&readable, 1, 10000) > 0) {
        char buffer[256];
        const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        line.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipeEnds[0]);
    if (line.find('\n') == std::string::npos) {
        failure_ = "dbus-daemon (" + name + ") printed no address";
        return false;
    }
    address = line.substr(0, line.find('\n'));
    return true;
}

bool MockDesktopBuses::startTemplate(Bus bus, const std::string& name, const std::string& service,
                                     const std::string& parameters) {
    // dbusmock is not told the service here, because a template brings its own bus name. The
    // argument is only what startMock waits for, so it must be the name that the template takes.
    return startMock(bus, {"--template", name, "--parameters", parameters}, service);
}

bool MockDesktopBuses::startObject(Bus bus, const std::string& service, const std::string& path,
                                   const std::string& interface) {
    return startMock(bus, {service, path, interface}, service);
}

bool MockDesktopBuses::startMock(Bus bus, std::vector<std::string> arguments, const std::string& service) {
    if (!failure_.empty() || !skipReason_.empty()) return false;
    std::vector<std::string> argv{python_, "-m", "dbusmock", bus == Bus::system ? "--system" : "--session"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The child gets both private addresses in place of the test's own, and --system or --session
    // picks one of them.
    const pid_t pid = spawnProcess(argv,
                                   {"DBUS_SYSTEM_BUS_ADDRESS=" + systemAddress_,
                                    "DBUS_SESSION_BUS_ADDRESS=" + sessionAddress_, "PYTHONDONTWRITEBYTECODE=1"},
                                   folder_.file("mocks.log"));
    if (pid <= 0) {
        failure_ = "dbusmock did not start";
        return false;
    }
    // Recorded before the wait, so a mock that never takes its name is still stopped later.
    mocks_.push_back(pid);
    const QDBusConnection watched = connection(bus);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // A spawned process needs time before it is on the bus. Without this check the first call
        // could go out while nobody owns the name.
        if (watched.interface()->isServiceRegistered(QString::fromStdString(service))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The text stays set, so each later start in this fixture fails at once instead of waiting
    // another 20 seconds.
    failure_ = "dbusmock did not take the name " + service;
    return false;
}

// Waits for each mock to exit, after which a test can start another one for the same service.
void MockDesktopBuses::stopMocks() {
    for (pid_t& pid : mocks_) stopProcess(pid);
    mocks_.clear();
}

QDBusMessage MockDesktopBuses::mockCall(Bus bus, const QString& service, const QString& path, const QString& method,
                                        const QVariantList& arguments) const {
    // This is the interface through which dbusmock itself is controlled, beside the interfaces it
    // imitates.
    return call(bus, service, path, "org.freedesktop.DBus.Mock", method, arguments);
}

QDBusMessage MockDesktopBuses::call(Bus bus, const QString& service, const QString& path, const QString& interface,
                                    const QString& method, const QVariantList& arguments) const {
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    // Block waits without running the event loop, so signals that arrive meanwhile reach the
    // test's objects only when it pumps events. After ten seconds the call ends with an error
    // message, which is why callers check the type of the reply.
    return connection(bus).call(message, QDBus::Block, 10000);
}

}  // namespace tessarine::testing
