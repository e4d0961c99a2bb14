/*
 * Sets up a throwaway D-Bus session and gives tests the means to talk to it. The constructor
 * prepares folders, configuration and environment, then starts the daemon, reads its address from
 * a pipe and connects. Tests look at skipReason first and failure next, because the connection is
 * null when either is set. Requests to the bus, the service and the mock file manager pass through
 * call, and what the processes write is read back from files in the session folder. The destructor
 * finds the service's process while the connection still works, then stops the children and waits
 * for the service.
 */
#pragma once

// A session of the test's own for tessarine-sidebar: a private dbus-daemon
// whose configuration names the build's service file, the one installed with
// the program (the daemon's standard error, which the started program
// inherits, kept in a file), a mock file manager on that bus, a recording
// handler of the application's URL scheme, and private XDG folders and mount
// root. Every process is stopped by its id when the object goes.

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temporary_folder.h"

extern char** environ;

namespace tessarine::testing {

// Owns the child processes and the bus connection; the service itself is a child of the daemon and
// is known only by asking the bus.
class SidebarSessionBus {
public:
    SidebarSessionBus() {
        // Nested names create their parents too, so "data/applications" also makes "data". The
        // runtime folder is then restricted to its owner, as XDG requires.
        for (const char* sub : {"home", "runtime", "data/applications", "config", "media"})
            std::filesystem::create_directories(file(sub));
        ::chmod(file("runtime").c_str(), 0700);
        // Returning early leaves both process ids at -1 and the connection null, so the destructor
        // has nothing to stop.
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
            skipReason_ = "dbus-daemon is not installed";
            return;
        }
        // Runs the import for real, since the package may be missing even where Python is
        // installed.
        if (std::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0) {
            skipReason_ = "python3-dbusmock is not installed";
            return;
        }
        // With "unix:dir" the daemon picks the socket name itself, so the address is known only
        // once it is printed. The one servicedir limits activation to the build's service file,
        // and the open policy lets any client own names and call others.
        writeFile("bus.conf",
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                  "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>session</type>"
                  "<listen>unix:dir=" +
                      folder_.path() + "</listen><servicedir>" + std::string(TESSARINE_SIDEBAR_SERVICE_DIR) +
                      "</servicedir><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                      "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        // The script stores its first argument without a trailing newline, so handledURL returns
        // exactly the URL that was passed.
        writeFile("recorder.sh", "#!/bin/sh\nprintf '%s' \"$1\" > " + file("handled-url") + "\n");
        ::chmod(file("recorder.sh").c_str(), 0755);
        // This list replaces the caller's environment instead of extending it, and the activated
        // service inherits it from the daemon. Data home and data dirs name the same private
        // folder, so applications of the machine are not found. It must be filled before startBus,
        // because spawn copies it.
        environment_ = {"HOME=" + file("home"), "XDG_RUNTIME_DIR=" + file("runtime"), "XDG_DATA_HOME=" + file("data"),
                        "XDG_DATA_DIRS=" + file("data"), "XDG_CONFIG_HOME=" + file("config"),
                        "TESSARINE_MOUNT_ROOT=" + mountRoot(), "GIO_USE_VFS=local", "GSETTINGS_BACKEND=memory",
                        // The started service mirrors its log on standard error.
                        "TESSARINE_SIDEBAR_LOG_STDERR=1", "ASAN_OPTIONS=detect_leaks=0", "PATH=/usr/bin:/bin"};
        startBus();
    }
    ~SidebarSessionBus() {
        // Never this process, whatever stand-in of the test's own held the name.
        const pid_t owner = servicePid();
        const pid_t service = owner == ::getpid() ? -1 : owner;
        if (connection_) g_object_unref(connection_);
        // The file manager goes before the bus it is connected to. An id of -1 means not started
        // and must be left out, since kill with -1 signals every process the user may reach.
        for (pid_t pid : {fileManager_, bus_})
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                // Waiting reaps the child, so no zombie stays behind in the test process.
                int status = 0;
                ::waitpid(pid, &status, 0);
            }
        // The activated service ends with its bus; it is not our child.
        for (int i = 0; service > 0 && i < 500 && ::kill(service, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The loop above allows about 5 s, 500 rounds of 10 ms, for an orderly exit before force
        // is used.
        if (service > 0) ::kill(service, SIGKILL);
    }
    // A copy would signal the same processes and release the same connection a second time.
    SidebarSessionBus(const SidebarSessionBus&) = delete;
    SidebarSessionBus& operator=(const SidebarSessionBus&) = delete;

    // A missing tool is a reason to skip, while failure holds an error in starting the bus that
    // should fail the test.
    const std::string& skipReason() const { return skipReason_; }
    const std::string& failure() const { return failure_; }
    // Borrowed: the session keeps the reference, and the pointer is null after a skip or failure.
    GDBusConnection* connection() const { return connection_; }
    const std::string& address() const { return address_; }
    // Only joins the names; the file need not exist.
    std::string file(const std::string& name) const { return folder_.path() + "/" + name; }
    std::string mountRoot() const { return file("media"); }
    const std::vector<std::string>& environment() const { return environment_; }

    // Registers the recording handler of "tessarinemount:" URLs.
    void registerURLHandler() {
        // The desktop entry declares that the recorder can open the scheme, with %u passing the
        // URL as one argument.
        writeFile("data/applications/tessarine-recorder.desktop",
                  "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + file("recorder.sh") +
                      " %u\nMimeType=x-scheme-handler/tessarinemount;\n");
        // Makes the recorder the default for the scheme, looked up in the private XDG_CONFIG_HOME.
        writeFile("config/mimeapps.list",
                  "[Default Applications]\nx-scheme-handler/tessarinemount=tessarine-recorder.desktop\n");
    }
    // Empty until the recorder has run.
    std::string handledURL() const { return readFile("handled-url"); }
    // The bus's standard error: its own lines and the started service's mirror.
    std::string serviceLog() const { return readFile("sidebar.log"); }

    // A dbusmock file manager whose ShowItems calls are recorded.
    bool startFileManager() {
        // The mock finds the private bus through the address that spawn adds to its environment,
        // so the bus must be up already.
        fileManager_ = spawn({"/usr/bin/python3", "-m", "dbusmock", "--session", "org.freedesktop.FileManager1",
                              "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1"});
        // Spawning returns at once, while AddMethod below needs the mock to be on the bus.
        if (!waitForName("org.freedesktop.FileManager1")) return false;
        // The input signature "ass" is an array of strings followed by one string, the form in
        // which ShowItems takes its URIs and a startup id. The empty code makes the mock do
        // nothing but record the call.
        GVariant* reply =
            call("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.DBus.Mock",
                 "AddMethod", g_variant_new("(sssss)", "", "ShowItems", "ass", "", ""));
        if (reply) g_variant_unref(reply);
        // Tests only whether there was a reply; the released variant is not read.
        return reply != nullptr;
    }
    // The URI lists ShowItems was called with, in order.
    std::vector<std::vector<std::string>> shownItems() {
        std::vector<std::vector<std::string>> shown;
        GVariant* reply = call("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                               "org.freedesktop.DBus.Mock", "GetMethodCalls", g_variant_new("(s)", "ShowItems"));
        if (!reply) return shown;
        GVariantIter* calls = nullptr;
        // Each recorded call is a time and an array of variants holding its arguments.
        g_variant_get(reply, "(a(tav))", &calls);
        guint64 time = 0;
        GVariantIter* arguments = nullptr;
        while (g_variant_iter_next(calls, "(tav)", &time, &arguments)) {
            GVariant* first = nullptr;
            std::vector<std::string> uris;
            // Only the first argument, the URI list, is kept. A call without arguments would still
            // add an empty list, so the result has one entry per call.
            if (g_variant_iter_next(arguments, "v", &first)) {
                GVariantIter* list = nullptr;
                g_variant_get(first, "as", &list);
                const char* uri = nullptr;
                while (g_variant_iter_next(list, "&s", &uri)) uris.emplace_back(uri);
                g_variant_iter_free(list);
                g_variant_unref(first);
            }
            g_variant_iter_free(arguments);
            shown.push_back(uris);
        }
        g_variant_iter_free(calls);
        g_variant_unref(reply);
        return shown;
    }

    // A method call with a reply or none (`error` then says why).
    GVariant* call(const char* name, const char* path, const char* interface, const char* method, GVariant* arguments,
                   std::string* error = nullptr, int timeout = 10000) const {
        // Blocks until the reply, an error or the timeout in milliseconds. Floating arguments are
        // consumed, and the caller must release the reply. The connection must not be null, which
        // is why servicePid checks it first.
        GError* failure = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection_, name, path, interface, method, arguments, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, &failure);
        if (!reply && failure) {
            if (error) {
                // An error sent by the other side gives its D-Bus name, such as
                // org.freedesktop.DBus.Error.InvalidArgs; a local failure has no such name and
                // gives its message.
                gchar* remote = g_dbus_error_get_remote_error(failure);
                *error = remote ? remote : failure->message;
                g_free(remote);
            }
            g_error_free(failure);
        }
        return reply;
    }

    // The process that owns the sidebar's name, or -1.
    pid_t servicePid() const {
        // The destructor gets here even when the constructor stopped before connecting.
        if (!connection_) return -1;
        // Puts the question to the daemon, which does not start the service. A name without an
        // owner brings an error, so pid stays 0 and the result is -1. The 1 s timeout keeps
        // teardown short.
        GVariant* reply =
            call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                 g_variant_new("(s)", "com.ombrix.tessarinemount.volume-finder-sync"), nullptr, 1000);
        guint32 pid = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &pid);
            g_variant_unref(reply);
        }
        return pid ? pid_t(pid) : -1;
    }

    // Polls up to 1000 times, 10 ms apart. A failed query counts as not owned and is tried again.
    bool waitForName(const std::string& name) const {
        for (int i = 0; i < 1000; ++i) {
            GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", g_variant_new("(s)", name.c_str()));
            gboolean owned = FALSE;
            if (reply) {
                g_variant_get(reply, "(b)", &owned);
                g_variant_unref(reply);
            }
            if (owned) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // any process started later reads it.
    void writeFile(const std::string& name, const std::string& text) const { std::ofstream(file(name)) << text; }
    // A file that does not exist reads as empty text, which the tests use to wait for output.
    std::string readFile(const std::string& name) const {
        std::ifstream in(file(name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Returns the child's id, or -1 if it could not be started. The program must be given by its
    // full path, because posix_spawn does not search PATH.
    pid_t spawn(const std::vector<std::string>& argv, int outputFd = -1,
                const std::string& errors = "/dev/null") const {
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> environment = environment_;
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
        // The pointers refer into environment, so they are taken only after its last push_back,
        // which could move the strings.
        std::vector<char*> env;
        for (const auto& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
        env.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicate on standard output does not inherit close-on-exec, so the child keeps this
        // one copy of the pipe end.
        if (outputFd >= 0) posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
        // Appending lets the daemon and the service it starts share one log without overwriting
        // each other's lines.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        pid_t pid = -1;
        if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    void startBus() {
        int pipeEnds[2];
        // Close-on-exec keeps the raw pipe ends out of every spawned process.
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
            failure_ = "pipe";
            return;
        }
        // The address is printed on descriptor 1, which is the pipe. With --nofork the daemon
        // stays the process that was spawned, so bus_ can be signalled and waited for.
        bus_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + file("bus.conf"), "--nofork", "--print-address=1"},
                     pipeEnds[1], file("sidebar.log"));
        ::close(pipeEnds[1]);
        // The parent's write end is closed by now, so a daemon that exits without printing ends
        // the read instead of blocking it. Reading byte by byte stops at the newline.
        std::string address;
        char c;
        while (::read(pipeEnds[0], &c, 1) == 1 && c != '\n') address += c;
        ::close(pipeEnds[0]);
        if (bus_ <= 0 || address.empty()) {
            failure_ = "dbus-daemon did not start";
            return;
        }
        address_ = address;
        GError* error = nullptr;
        // A connection of the test's own, not GLib's shared one. The message bus flag makes it
        // register with the daemon and receive a unique name.
        connection_ =
            g_dbus_connection_new_for_address_sync(address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &error);
        if (!connection_) {
            failure_ = error ? error->message : "no connection";
            if (error) g_error_free(error);
        }
    }

    // Declared first, so it exists before any call of file and outlives the other members.
    TemporaryFolder folder_{"/tmp/tessarine-sidebar-bus-XXXXXX"};
    std::string skipReason_;
    std::string failure_;
    std::vector<std::string> environment_;
    std::string address_;
    pid_t bus_ = -1;
    pid_t fileManager_ = -1;
    GDBusConnection* connection_ = nullptr;
};

}  // namespace tessarine::testing
