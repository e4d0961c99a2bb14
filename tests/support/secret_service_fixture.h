/*
 * Starts a bus, learns its address through a pipe, starts the keyring daemon on that bus and polls
 * until a default collection answers. The constructor does all of this and leaves the outcome in
 * two strings, which a test reads before it uses the address. Both daemons and the clients share
 * one environment, which is complete only once the address is known. The destructor ends the
 * daemons before it removes their folder. A separate helper runs a client program with such an
 * environment and collects its output.
 */
#pragma once

// A Secret Service of the test's own: a private D-Bus session bus and
// gnome-keyring-daemon with an unlocked login collection, both with HOME and
// the XDG directories inside a fresh temporary folder, started with
// posix_spawn and stopped by their pids. skipReason() names a missing program.

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tessarine::testing {

// The full path of a program on PATH's usual directories, or "".
inline std::string findProgram(const std::string& name) {
    // The PATH variable is not read: the first match in this fixed order wins, and a program
    // installed elsewhere counts as missing.
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/", "/usr/local/bin/"}) {
        std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// Runs `argv` (no shell) with exactly `environment`, feeding `input` on its
// standard input; collects standard output. Answers its exit status, or -1.
inline int runWithEnvironment(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                              const std::string& input, std::string* output) {
    std::vector<char*> args;
    // posix_spawn wants char* but does not change the strings. The pointers borrow from argv,
    // which must stay alive until the spawn returns.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    int in[2], out[2];
    // Close-on-exec keeps the pipe ends themselves out of the child, which gets just the copies on
    // descriptors 0 and 1. If it inherited the write end of its own input, it would not see that
    // input end.
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // No PATH search takes place, so the first argument has to be a full path, such as findProgram
    // gives.
    int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here too: with out[1] still open in this process, the read loop
    // below would not reach end of file.
    close(in[0]);
    close(out[1]);
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        return -1;
    }
    // A child that exits without reading its input would otherwise end the test by SIGPIPE; now
    // write fails and the loop stops. The setting holds for the whole process and stays after the
    // return.
    signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < input.size()) {
        // A write may take less than offered: if 4 of 10 bytes go through, done is 4 and the next
        // round offers the other 6.
        ssize_t wrote = write(in[1], input.data() + done, input.size() - done);
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
    }
    // Marks the end of input. It has to come before the reading, as a program that reads to the
    // end would otherwise wait forever.
    close(in[1]);
    char buffer[4096];
    ssize_t got;
    // Reads even when output is null, so that the child does not block on a full pipe.
    while ((got = read(out[0], buffer, sizeof buffer)) > 0)
        if (output) output->append(buffer, static_cast<std::size_t>(got));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // An exit with 3 gives 3, while a child ended by a signal gives -1, the same as one that could
    // not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TestSecretService {
public:
    // start() writes it without a newline to the keyring daemon's standard input, where --unlock
    // reads it.
    static constexpr const char* password = "tessarine-test-keyring";

    TestSecretService() {
        // Both programs are looked up before anything is created, so a skipped fixture leaves no
        // folder and no process behind.
        busDaemon_ = findProgram("dbus-daemon");
        keyringDaemon_ = findProgram("gnome-keyring-daemon");
        if (busDaemon_.empty()) {
            skipReason_ = "dbus-daemon is not installed";
            return;
        }
        if (keyringDaemon_.empty()) {
            skipReason_ = "gnome-keyring-daemon is not installed";
            return;
        }
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X characters.
        char pattern[] = "/tmp/tessarine-secrets-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            failure_ = "no temporary directory";
            return;
        }
        // Set only once the folder exists; the destructor takes an empty root_ to mean there is
        // nothing to remove.
        root_ = pattern;
        for (const char* sub : {"home", "runtime", "data", "config", "cache"})
            std::filesystem::create_directory(root_ + "/" + sub);
        // create_directory leaves the mode to the umask, whereas a runtime directory is meant to
        // be open to its owner alone.
        chmod((root_ + "/runtime").c_str(), 0700);
        start();
    }

    ~TestSecretService() {
        // The daemons keep their socket and files in the folder, so they end before it goes.
        stop();
        if (!root_.empty()) {
            std::error_code ignored;
            // The overload with an error code reports a failed removal there instead of throwing
            // out of the destructor.
            std::filesystem::remove_all(root_, ignored);
        }
    }

    // The object owns two processes and a folder; a copy would stop and delete them a second time.
    TestSecretService(const TestSecretService&) = delete;
    TestSecretService& operator=(const TestSecretService&) = delete;

    // Not empty when a program is missing: the test skips with it.
    const std::string& skipReason() const { return skipReason_; }
    // Not empty when the programs exist but the service did not come up.
    const std::string& failure() const { return failure_; }
    // Empty until dbus-daemon has printed its address.
    const std::string& busAddress() const { return address_; }
    const std::string& root() const { return root_; }
    // Judged by the pids alone, which are reset when this object stops a daemon. It does not tell
    // whether the service came up; failure() does.
    bool running() const { return keyringPid_ > 0 && busPid_ > 0; }

    // The environment for clients of this service (secret-tool) and for the
    // daemon itself. No system bus: gnome-keyring-daemon ends when the one it
    // took goes away, as another test's private system bus at the default
    // socket does.
    std::vector<std::string> environment() const {
        // Given to posix_spawn as the complete environment, so nothing of the test's own variables
        // gets through. Before the address is known, the session bus entry has an empty value.
        return {"HOME=" + root_ + "/home",
                "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root_ + "/no-system-bus",
                "XDG_RUNTIME_DIR=" + root_ + "/runtime",
                "XDG_DATA_HOME=" + root_ + "/data",
                "XDG_CONFIG_HOME=" + root_ + "/config",
                "XDG_CACHE_HOME=" + root_ + "/cache",
                "DBUS_SESSION_BUS_ADDRESS=" + address_,
                "PATH=/usr/bin:/bin",
                "LANG=C.UTF-8"};
    }

    // Stops the Secret Service and then the bus.
    void stop() {
        // The keyring daemon is a client of the bus and so goes first. Calling stop() again does
        // nothing, as both pids are then -1.
        stopProcess(keyringPid_);
        stopProcess(busPid_);
    }

private:
    void start() {
        // Our own configuration: a session bus without service activation, so
        // that nothing but this fixture's daemon can own the Secret Service name.
        std::string config = root_ + "/bus.conf";
        {
            // The inner scope closes the file, which flushes it before dbus-daemon reads it.
            std::ofstream file(config);
            file << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig><type>session</type><keep_umask/>"
                 << "<listen>unix:path=" << root_ << "/runtime/bus</listen>"
                 << "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                    "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        }
        int addressPipe[2];
        if (pipe2(addressPipe, O_CLOEXEC) != 0) {
            failure_ = "no pipe";
            return;
        }
        // Built while address_ is still empty, which is enough for the bus daemon; it is rebuilt
        // below for the keyring daemon.
        std::vector<std::string> env = environment();
        {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            // --print-address=3 makes the daemon write its address to descriptor 3. The copy made
            // by dup2 has no close-on-exec flag, so it also survives the step from setpriv to the
            // daemon.
            posix_spawn_file_actions_adddup2(&actions, addressPipe[1], 3);
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
            busPid_ = spawn({busDaemon_, "--config-file=" + config, "--nofork", "--print-address=3"}, env, actions);
            posix_spawn_file_actions_destroy(&actions);
        }
        // With this end closed, a daemon that dies before printing gives end of file at once
        // instead of a full poll timeout.
        close(addressPipe[1]);
        if (busPid_ <= 0) {
            close(addressPipe[0]);
            failure_ = "dbus-daemon did not start";
            return;
        }
        std::string line;
        pollfd waitFor{addressPipe[0], POLLIN, 0};
        // The address may arrive in pieces, so reading goes on until a newline. The 10000 ms apply
        // to each wait anew; a timeout, an error or end of file ends the loop.
        while (line.find('\n') == std::string::npos && poll(&waitFor, 1, 10000) > 0) {
            char buffer[256];
            ssize_t got = read(addressPipe[0], buffer, sizeof buffer);
            if (got <= 0) break;
            line.append(buffer, static_cast<std::size_t>(got));
        }
        close(addressPipe[0]);
        // Text without a newline counts as incomplete and is not used. The bus daemon may be
        // running by now, and busPid_ keeps it for the destructor to stop.
        if (line.find('\n') == std::string::npos) {
            failure_ = "dbus-daemon printed no address";
            return;
        }
        address_ = line.substr(0, line.find('\n'));
        // The keyring daemon needs the address just read to find this private bus.
        env = environment();

        int passwordPipe[2];
        if (pipe2(passwordPipe, O_CLOEXEC) != 0) {
            failure_ = "no pipe";
            return;
        }
        {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, passwordPipe[0], STDIN_FILENO);
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
            keyringPid_ = spawn({keyringDaemon_, "--foreground", "--components=secrets", "--unlock"}, env, actions);
            posix_spawn_file_actions_destroy(&actions);
        }
        close(passwordPipe[0]);
        if (keyringPid_ > 0) {
            ssize_t ignored = write(passwordPipe[1], password, std::char_traits<char>::length(password));
            (void)ignored;
        }
        // End of input tells the daemon that the password is complete. The end is closed after a
        // failed spawn as well, so no descriptor stays open.
        close(passwordPipe[1]);
        if (keyringPid_ <= 0) {
            failure_ = "gnome-keyring-daemon did not start";
            return;
        }
        if (!waitForDefaultCollection()) failure_ = "the Secret Service published no default collection";
    }

    static pid_t spawn(std::vector<std::string> argv, const std::vector<std::string>& environment,
                       posix_spawn_file_actions_t& actions) {
        // The daemons end with the test process even when it crashes.
        std::string setpriv = findProgram("setpriv");
        // For example {dbus-daemon, --nofork} becomes {setpriv, --pdeathsig, TERM, --,
        // dbus-daemon, --nofork}. setpriv replaces itself with the program, so the pid returned is
        // the daemon's. Where setpriv is missing, the daemon starts directly and relies on stop().
        if (!setpriv.empty()) argv.insert(argv.begin(), {setpriv, "--pdeathsig", "TERM", "--"});
        // Collected after the insertion, which moves the strings and would invalidate pointers
        // taken earlier.
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        std::vector<char*> env;
        for (const auto& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
        env.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) return -1;
        return pid;
    }

    // Ready once the service answers for the "default" alias with a collection.
    bool waitForDefaultCollection() {
        // A private connection, not GLib's shared session bus, so closing it below affects nobody
        // else. The message bus flag makes GLib register with the bus, without which calls to
        // named services are not possible.
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (connection == nullptr) return false;
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        bool ready = false;
        // The pauses add up to 200 times 50 ms, which is 10 seconds, plus up to 2 seconds for each
        // call that gets no answer.
        for (int attempt = 0; attempt < 200 && !ready; ++attempt) {
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 2000,
                nullptr, nullptr);
            // An error, such as the name having no owner yet, gives a null reply and simply leads
            // to another attempt.
            if (reply != nullptr) {
                const gchar* path = nullptr;
                g_variant_get(reply, "(&o)", &path);
                // The service answers "/" for an alias without a collection, so any other path
                // means ready. The path points into the reply and is therefore compared before the
                // unref.
                ready = path != nullptr && std::string(path) != "/";
                g_variant_unref(reply);
            }
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        return ready;
    }

    // Asks with SIGTERM, then checks up to 100 times at 20 ms, about 2 seconds, before it turns to
    // SIGKILL. Both ways collect the child, so no zombie stays, and the caller's pid becomes -1.
    static void stopProcess(pid_t& pid) {
        // Needed because kill with 0 or a negative pid signals whole groups of processes, and -1
        // nearly everything the user owns.
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status = 0;
        bool ended = false;
        for (int attempt = 0; attempt < 100 && !ended; ++attempt) {
            // With WNOHANG, waitpid gives 0 while the child still runs, and its pid once it has
            // ended.
            ended = waitpid(pid, &status, WNOHANG) == pid;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        pid = -1;
    }

    std::string busDaemon_;
    std::string keyringDaemon_;
    std::string skipReason_;
    std::string failure_;
    std::string root_;
    std::string address_;
    // -1 stands for no process. spawn returns the same value on failure, so a daemon that did not
    // start needs no special case when stopping.
    pid_t busPid_ = -1;
    pid_t keyringPid_ = -1;
};

}  // namespace tessarine::testing
