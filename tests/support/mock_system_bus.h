/*
 * Starts a throwaway D-Bus daemon for a test and runs services on it. Construction looks for the
 * tools first, then writes a bus configuration, spawns the daemon and reads its address back
 * through a pipe. Problems are recorded as strings instead of thrown, so a test looks at the skip
 * reason and the failure before it starts services or makes calls. The address then feeds the
 * test's own environment, the environment of each spawned program and each gdbus command line.
 * Every spawned pid goes into one list, which the destructor walks to end the processes.
 */
#pragma once

// A private D-Bus bus that stands for the system bus, with python3-dbusmock
// templates (logind, polkitd) on it: every process of the test, and the
// programs it spawns, find it through DBUS_SYSTEM_BUS_ADDRESS. The bus and
// the mocks run under setpriv --pdeathsig and are stopped by their pids.
// skipReason() names a missing program.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scoped_environment.h"
#include "tests/support/secret_service_fixture.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::testing {

class MockSystemBus {
public:
    // The bus listens on a socket in a folder of its own, or at `socket`.
    explicit MockSystemBus(std::string socket = "") : socket_(std::move(socket)) {
        if (socket_.empty()) socket_ = folder_.file("bus");
        busDaemon_ = findProgram("dbus-daemon");
        gdbus_ = findProgram("gdbus");
        if (busDaemon_.empty() || gdbus_.empty()) {
            skipReason_ = "dbus-daemon or gdbus is not installed";
            return;
        }
        // One run covers both a missing interpreter and a missing module, since either gives a
        // status other than 0.
        if (runWithEnvironment({python_, "-c", "import dbusmock"}, {"PATH=/usr/bin:/bin"}, "", nullptr) != 0) {
            skipReason_ = "python3-dbusmock is not installed";
            return;
        }
        startBus();
        if (failure_.empty()) environment_.set("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str());
    }

    ~MockSystemBus() {
        // Newest first: the bus is the first pid in the list, so the services end while their bus
        // still runs. Members go only after this body, so the folder with the socket outlives the
        // daemon.
        for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) stopProcess(*it);
    }
    MockSystemBus(const MockSystemBus&) = delete;
    MockSystemBus& operator=(const MockSystemBus&) = delete;

    const std::string& skipReason() const { return skipReason_; }
    const std::string& failure() const { return failure_; }
    const std::string& address() const { return address_; }

    // Starts dbusmock's template and waits until it owns `busName`.
    bool startTemplate(const std::string& name, const std::string& busName) {
        return startService({python_, "-m", "dbusmock", "--system", "--template", name}, busName);
    }

    // Starts a service of the bus and waits until it owns `busName`.
    bool startService(std::vector<std::string> argv, const std::string& busName) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const pid_t pid = spawnWatched(std::move(argv), actions);
        posix_spawn_file_actions_destroy(&actions);
        if (pid <= 0) return false;
        // Kept before the wait, so a service that never takes its name is still stopped by the
        // destructor, although this method answers false.
        pids_.push_back(pid);
        return runWithEnvironment({gdbus_, "wait", "--address", address_, "--timeout", "20", busName},
                                  clientEnvironment(), "", nullptr) == 0;
    }

    // gdbus call on the bus; answers its exit status and fills `output`.
    int call(const std::string& destination, const std::string& path, const std::string& method,
             const std::vector<std::string>& arguments, std::string* output = nullptr) {
        std::vector<std::string> argv = {gdbus_,      "call",          "--address", address_,   "--dest",
                                         destination, "--object-path", path,        "--method", method};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return runWithEnvironment(argv, clientEnvironment(), "", output);
    }

private:
    // This is the whole environment of the child, not an addition to the test's: a variable a
    // service needs must be listed here.
    std::vector<std::string> clientEnvironment() const {
        return {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "DBUS_SYSTEM_BUS_ADDRESS=" + address_, "HOME=" + folder_.path()};
    }

    void startBus() {
        const std::string config = folder_.file("bus.conf");
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the daemon reads it.
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>system</type><keep_umask/><listen>unix:path="
                              << socket_
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
                                 "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
                                 "own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n";
        int addressPipe[2];
        if (pipe2(addressPipe, O_CLOEXEC) != 0) {
            failure_ = "no pipe";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Both pipe ends are close-on-exec; the copy on descriptor 3 is not, so it reaches the
        // daemon, which --print-address=3 tells to write there.
        posix_spawn_file_actions_adddup2(&actions, addressPipe[1], 3);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const pid_t bus =
            spawnWatched({busDaemon_, "--config-file=" + config, "--nofork", "--print-address=3"}, actions);
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's write end closed, a daemon that dies early gives end of file at once;
        // otherwise the loop below would sit out its timeout.
        close(addressPipe[1]);
        if (bus <= 0) {
            close(addressPipe[0]);
            failure_ = "dbus-daemon did not start";
            return;
        }
        pids_.push_back(bus);
        std::string line;
        pollfd readable{addressPipe[0], POLLIN, 0};
        // The address may arrive in pieces, so reading goes on until a line break. The 10 seconds
        // apply to each wait, not to the whole loop.
        while (line.find('\n') == std::string::npos && poll(&readable, 1, 10000) > 0) {
            char buffer[256];
            const ssize_t got = read(addressPipe[0], buffer, sizeof buffer);
            if (got <= 0) break;
            line.append(buffer, static_cast<size_t>(got));
        }
        close(addressPipe[0]);
        if (line.find('\n') == std::string::npos) {
            failure_ = "dbus-daemon printed no address";
            return;
        }
        // For "unix:path=/a/bus,guid=ab" and a line break, the break is at index 24 and the 24
        // characters before it are kept.
        address_ = line.substr(0, line.find('\n'));
    }

    pid_t spawnWatched(std::vector<std::string> argv, posix_spawn_file_actions_t& actions) {
        const std::string setpriv = findProgram("setpriv");
        // The prefix must go in before the pointers below are taken, as inserting moves the
        // strings. The "--" keeps setpriv from reading the program's own options. Linux sends the
        // death signal when the spawning thread ends, so spawn from a thread that outlives the
        // processes.
        if (!setpriv.empty()) argv.insert(argv.begin(), {setpriv, "--pdeathsig", "TERM", "--"});
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        std::vector<std::string> environment = clientEnvironment();
        std::vector<char*> env;
        for (auto& entry : environment) env.push_back(entry.data());
        env.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawn does not search PATH, so the first argument has to be a full path. Under
        // setpriv a program that cannot be run still yields a pid; the failure shows later, as a
        // missing address or bus name.
        if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) return -1;
        return pid;
    }

    static void stopProcess(pid_t pid) {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status = 0;
        // Waits without a limit until the process has ended, and reaps it. Until then the pid
        // cannot be reused, so the signal above cannot hit a stranger even if the child had
        // already exited.
        waitpid(pid, &status, 0);
    }

    const std::string python_ = "/usr/bin/python3";
    std::string busDaemon_;
    std::string gdbus_;
    std::string skipReason_;
    std::string failure_;
    std::string address_;
    TemporaryFolder folder_;
    std::string socket_;
    std::vector<pid_t> pids_;
    ScopedEnvironment environment_;
};

}  // namespace tessarine::testing
