// The windowed application as real processes, offscreen, each test in a
// private runtime folder and home: one instance per user, a second launch
// handing its files over, a lock held by someone else, and SIGTERM as a
// logout. The application runs over a scripted volume manager, windows,
// alerts and menu-bar window that report what they were asked.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/application/instance_lock.h"
#include "tests/app/shell/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/mock_system_bus.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using testing::ChildOptions;
using testing::ChildRun;

// The environment of one user's session: runtime folder, home, data and
// configuration of the test's own, an offscreen display.
struct Session {
    // Owns the files of the launches in a session, so it must outlive the processes. The tests
    // declare the session before their Background objects, which are then killed before the folder
    // goes.
    testing::TemporaryFolder folder;
    Session() {
        // create_directories leaves the permissions to the umask, while the XDG rules ask for a
        // runtime folder that its user alone can enter, hence the chmod that follows.
        std::filesystem::create_directories(runtime());
        ::chmod(runtime().c_str(), 0700);
    }
    std::string runtime() const { return folder.file("runtime"); }
    // One report per launch: "first" becomes first.jsonl. This lets a test tell which of several
    // processes was asked for something.
    std::string report(const std::string& name) const { return folder.file(name + ".jsonl"); }
    // Launches of one session share the runtime folder and the home and differ just in their
    // report, so they meet as copies started by the same user. Tests add further variables to the
    // returned options.
    ChildOptions options(const std::string& reportName) const {
        ChildOptions options;
        options.environment = {{"QT_QPA_PLATFORM", "offscreen"},
                               {"DISPLAY", std::nullopt},
                               {"WAYLAND_DISPLAY", std::nullopt},
                               {"XDG_RUNTIME_DIR", runtime()},
                               {"HOME", folder.path()},
                               {"XDG_DATA_HOME", folder.file("data")},
                               {"XDG_CONFIG_HOME", folder.file("config")},
                               {"TESSARINE_MOUNT_ROOT", "/media/test"},
                               {"TESSARINE_SCRIPT_REPORT", report(reportName)}};
        return options;
    }
    // Reads the file afresh on each call, so it can be polled while the process is still writing.
    // A report that does not exist yet gives an empty list, not an error.
    std::vector<nlohmann::json> entries(const std::string& reportName) const {
        std::vector<nlohmann::json> out;
        std::ifstream file(report(reportName));
        for (std::string line; std::getline(file, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    // Compares whole objects: an entry with an additional key does not match. The order of keys
    // does not matter, that of array elements does.
    bool reported(const std::string& reportName, const nlohmann::json& entry) const {
        for (const nlohmann::json& seen : entries(reportName))
            if (seen == entry) return true;
        return false;
    }
};

// A process started in the background, in a process group of its own, and
// killed with its children, if still running, when the object goes. Its
// output goes nowhere, so no child left behind holds the test's.
class Background {
public:
    Background(const std::string& path, const std::vector<std::string>& arguments, const ChildOptions& options) {
        // The first argument is the program's own path, as programs expect it. The list is
        // complete before pointers into its strings are taken below, since a string added later
        // could move them.
        std::vector<std::string> argv{path};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> args;
        for (std::string& argument : argv) args.push_back(argument.data());
        args.push_back(nullptr);
        // Held in a local because env points into these strings, which have to stay alive until
        // the spawn call has returned.
        std::vector<std::string> environment = testing::childEnvironment(options);
        std::vector<char*> env;
        for (std::string& entry : environment) env.push_back(entry.data());
        env.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group whose number is the child's own pid. That is why a negative
        // pid_ later reaches the process and the children it started.
        posix_spawnattr_setpgroup(&attributes, 0);
        // posix_spawnp returns an error number instead of setting errno. After a failure the pid
        // cannot be relied on, so -1 marks that there is no process.
        if (::posix_spawnp(&pid_, path.c_str(), &actions, &attributes, args.data(), env.data()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Background() {
        // Also protects against -1: its negation would signal process 1, and waitpid(-1) would
        // wait for any child of the test.
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    // Goes to the process alone, not to its group, so that the application has to deal with its
    // own children. Call it only after a successful start and before the exit was collected,
    // because kill treats -1 as every process it may reach.
    void signal(int number) const { ::kill(pid_, number); }
    // The exit status, or none when it has not ended within the wait.
    std::optional<int> waitForExit(std::chrono::seconds limit = std::chrono::seconds(20)) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the process runs and its pid once it has ended.
        // That success also collects the process, so the polling has to stop there.
        const bool ended = testing::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        // pid_ is left as it is after a timeout, so the destructor still kills and collects the
        // process.
        if (!ended) return std::nullopt;
        ::kill(-pid_, SIGKILL);  // what it left running
        // The process has been collected and its number may be given to another one, so the
        // destructor must not use it any more.
        pid_ = -1;
        // A death by signal is told in the shell's way: SIGTERM, number 15, gives 143. A test that
        // expects 0 after SIGTERM thus also proves that the application handled the signal and
        // ended by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
};

// The path of the scripted executable, defined by the build.
const std::string kScripted = TESSARINE_MOUNT_WINDOWED_SCRIPTED_EXE;

// Looks for the key of a modal alert. A message shown through the windows has the key "windows"
// with the value "alert" and does not count here.
bool hasAlert(const std::vector<nlohmann::json>& entries) {
    for (const nlohmann::json& entry : entries)
        if (entry.contains("alert")) return true;
    return false;
}

TEST(WindowedProcessTest, ASecondLaunchHandsItsFilesToTheFirstAndEndsQuietly) {
    Session session;
    Background first(kScripted, {}, session.options("first"));
    ASSERT_GT(first.pid(), 0);
    // Waiting for the menu bar makes sure that the first process is up before the second starts;
    // otherwise the two could compete for being the first.
    ASSERT_TRUE(testing::eventually([&] { return session.reported("first", {{"menuBar", "show"}}); }));

    // One absolute and one relative name in mixed case. The relative one has to be resolved by the
    // second launch, as the first process may run in another folder.
    const ChildRun second = testing::runChild(kScripted, {"/s/a.tvc", "b.TVA"}, session.options("second"));
    EXPECT_EQ(second.status, 0) << second.standardError;
    EXPECT_EQ(second.standardError, "");
    EXPECT_FALSE(hasAlert(session.entries("second")));
    EXPECT_FALSE(session.reported("second", {{"menuBar", "start"}}));
    // Both files are expected in a single prompt, in the order of the arguments, with b.TVA made
    // absolute and its case kept.
    const nlohmann::json prompt = {{"windows", "presentMountPrompt"},
                                   {"urls", {"/s/a.tvc", std::filesystem::current_path().string() + "/b.TVA"}}};
    // The second launch may end before the first has acted on the files, so the first one's report
    // is polled.
    ASSERT_TRUE(testing::eventually([&] { return session.reported("first", prompt); }));

    // A refused file-manager action answers on the second launch's stderr.
    const ChildRun refused = testing::runChild(
        kScripted, {"--service", "mountWithTessarine", "--", "/s/a.tvc", "/s/b.tvc"}, session.options("third"));
    // Status 1 shows a refusal, unlike the 0 of a successful handover. Two containers were passed
    // where the action takes one.
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.standardError, "tessarine-mount: Select one .tva archive or .tvc container.\n");

    first.signal(SIGTERM);
    EXPECT_EQ(first.waitForExit(), 0);
    // Read after the exit, so the counts are final: one prompt means that the files were not
    // delivered twice and the refused action added none, and one "show" that the handover did not
    // open the menu-bar window again.
    const std::vector<nlohmann::json> entries = session.entries("first");
    EXPECT_EQ(std::count(entries.begin(), entries.end(), prompt), 1);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), nlohmann::json{{"menuBar", "show"}}), 1);
    EXPECT_FALSE(hasAlert(entries));
}

// The launcher's actions: a first launch opens the window at once, a second
// hands the action to the first and ends quietly.
TEST(WindowedProcessTest, TheLauncherActionsOpenTheMenusWindowsInTheOneInstance) {
    Session session;
    Background first(kScripted, {"--storage-library"}, session.options("first"));
    ASSERT_GT(first.pid(), 0);
    const nlohmann::json library = {{"windows", "showStorageLibrary"}};
    // The library window is the sign that the first process is ready here, because this launch
    // does not show the menu-bar window.
    ASSERT_TRUE(testing::eventually([&] { return session.reported("first", library); }));

    const ChildRun second = testing::runChild(kScripted, {"--open-storage"}, session.options("second"));
    EXPECT_EQ(second.status, 0) << second.standardError;
    EXPECT_EQ(second.standardError, "");
    EXPECT_FALSE(session.reported("second", {{"menuBar", "start"}}));
    ASSERT_TRUE(testing::eventually([&] { return session.reported("first", {{"windows", "chooseStorageToMount"}}); }));
    const ChildRun third = testing::runChild(kScripted, {"--storage-library"}, session.options("third"));
    EXPECT_EQ(third.status, 0) << third.standardError;
    // The first launch has already reported this entry once, so reported() would be true straight
    // away. Counting up to two proves that the third launch's action arrived as well.
    auto libraries = [&] {
        const std::vector<nlohmann::json> entries = session.entries("first");
        return std::count(entries.begin(), entries.end(), library);
    };
    ASSERT_TRUE(testing::eventually([&] { return libraries() == 2; }));

    first.signal(SIGTERM);
    EXPECT_EQ(first.waitForExit(), 0);
    const std::vector<nlohmann::json> entries = session.entries("first");
    // Zero for the whole run: neither the first launch with an action nor the two handovers showed
    // the menu-bar window.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), nlohmann::json{{"menuBar", "show"}}), 0);
    EXPECT_FALSE(hasAlert(entries));
}

TEST(WindowedProcessTest, AFileManagersStorageOperationRunsTheFlowWhichAsksTheProtectionServiceFirst) {
    Session session;
    const std::string storage = session.folder.file("Closed.tvc");
    // The stream is a temporary, so the file is written and closed before any process starts.
    std::ofstream(storage) << "closed storage";
    ChildOptions options = session.options("first");
    // No service listens there: the flow must stop before touching the file.
    options.environment["TESSARINE_GUARD_SOCKET"] = session.folder.file("no-guard.socket");
    Background first(kScripted, {}, options);
    ASSERT_GT(first.pid(), 0);
    ASSERT_TRUE(testing::eventually([&] { return session.reported("first", {{"menuBar", "show"}}); }));

    const ChildRun trash =
        testing::runChild(kScripted, {"--service", "storageFileOperationWithTessarine", "trash", "--", storage},
                          session.options("second"));
    // Status 0 means that the request was handed over, not that the file was moved to the trash.
    // The outcome shows up in the first process, as the alert awaited below.
    EXPECT_EQ(trash.status, 0) << trash.standardError;
    EXPECT_EQ(trash.standardError, "");
    ASSERT_TRUE(testing::eventually([&] { return hasAlert(session.entries("first")); }));
    const std::vector<nlohmann::json> entries = session.entries("first");
    // The search must succeed: the wait above has already seen an alert, and the report only
    // grows.
    const auto alert = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.contains("alert"); });
    EXPECT_EQ(alert->at("alert"), "Storage file operation could not be verified") << alert->dump();
    // The file has to be still there, which shows that the failed check stopped the operation
    // before the trash step.
    EXPECT_TRUE(std::filesystem::exists(storage));

    first.signal(SIGTERM);
    EXPECT_EQ(first.waitForExit(), 0);
}

TEST(WindowedProcessTest, ALockHeldWithoutAnInstanceSaysAlreadyRunningAndEnds) {
    if (::access("/usr/bin/flock", X_OK) != 0) GTEST_SKIP() << "flock(1) missing";
    Session session;
    // Has to be the name and folder the application itself uses for its lock; with another path
    // the launch below would find its lock free and start normally.
    const std::string lock = session.runtime() + "/com.ombrix.tessarinemount.instance.lock";
    // flock takes the lock and keeps it while sleep runs, but it answers no handover, unlike a
    // real instance. Both processes are in one group, so the destructor ends them together and the
    // lock does not outlast the test.
    Background holder("/usr/bin/flock", {"-n", lock, "sleep", "60"}, session.options("holder"));
    // The existence check comes first, so the probe leaves the path alone until flock has created
    // the file. Starting the application earlier could let it win the lock.
    ASSERT_TRUE(testing::eventually([&] {
        // Held once a non-blocking lock of our own fails.
        return std::filesystem::exists(lock) && !AppInstanceLock::acquire(lock);
    }));
    const ChildRun blocked = testing::runChild(kScripted, {}, session.options("blocked"));
    // Finding the lock taken is not treated as a failure of the program: the user is told by an
    // alert, and the status stays 0.
    EXPECT_EQ(blocked.status, 0) << blocked.standardError;
    const std::vector<nlohmann::json> entries = session.entries("blocked");
    ASSERT_FALSE(entries.empty());
    // The alert must be the very first entry, so the launch asked nothing of the windows or the
    // menu bar before it gave up.
    EXPECT_EQ(entries.front(), (nlohmann::json{{"alert", "Tessarine Mount is already running"},
                                               {"text", "Close the existing copy before starting another one."}}));
    EXPECT_FALSE(session.reported("blocked", {{"menuBar", "start"}}));
}

TEST(WindowedProcessTest, SIGTERMLogsOutWithoutAlertOrForceAndRecordsTheBusyStorage) {
    Session session;
    ChildOptions options = session.options("app");
    // One volume whose unmounts all fail as busy. This is the case in which an ordinary quit might
    // ask the user, while a logout has to go on without asking.
    options.environment["TESSARINE_SCRIPT_VOLUMES"] = "Box";
    options.environment["TESSARINE_SCRIPT_BUSY"] = "1";
    Background application(kScripted, {}, options);
    ASSERT_TRUE(testing::eventually([&] { return session.reported("app", {{"menuBar", "show"}}); }));
    application.signal(SIGTERM);
    EXPECT_EQ(application.waitForExit(), 0);
    const std::vector<nlohmann::json> entries = session.entries("app");
    EXPECT_FALSE(hasAlert(entries));
    ASSERT_FALSE(entries.empty());
    // The reply is reported before the live hook lets the process end, so it is the last line. It
    // must be true: a busy storage may not hold up the logout.
    const nlohmann::json& reply = entries.back();
    EXPECT_EQ(reply["reply"], true);
    const std::vector<std::string> log = reply["log"];
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "logout or power off continues without force eject; busy storages remain mounted: Box"),
              log.end())
        << reply.dump();
    // Lies below the XDG_DATA_HOME of the session. The file has to outlive the process, because it
    // is what carries the news of the storage left mounted over to a later start.
    std::ifstream pending(session.folder.file("data/Tessarine Mount/PendingImportantNotification.json"));
    ASSERT_TRUE(pending);
    const nlohmann::json record = nlohmann::json::parse(pending);
    // The one volume, Box, could not be ejected, hence 1. The flag stays false because the cleanup
    // itself came to its end in time.
    EXPECT_EQ(record["failedEjectionCount"], 1);
    EXPECT_EQ(record["cleanupDidNotFinish"], false);
}

// What logind's mock lists of the application's delay inhibitor.
std::string ourInhibitors(testing::MockSystemBus& system) {
    std::string listed;
    system.call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager.ListInhibitors",
                {}, &listed);
    // Returns the whole listing when it names the application, so that callers can search it for
    // details, and an empty string when it does not. An empty result therefore means that no delay
    // is held.
    return listed.find("Tessarine Mount") == std::string::npos ? std::string() : listed;
}

TEST(WindowedProcessTest, PowerOffAndSIGTERMLogOutUnderLogindsDelayAndReleaseIt) {
    // Each round has its own bus, session and process, so an inhibitor or a record left by the
    // first cannot satisfy the checks of the second. The skip inside the loop leaves the whole
    // test.
    for (const bool powerOff : {true, false}) {
        SCOPED_TRACE(powerOff ? "PrepareForShutdown" : "SIGTERM");
        // Declared before the application, so it is destroyed after it and the bus is there for as
        // long as the process runs.
        testing::MockSystemBus system;
        if (!system.skipReason().empty()) GTEST_SKIP() << system.skipReason();
        ASSERT_TRUE(system.failure().empty()) << system.failure();
        ASSERT_TRUE(system.startTemplate("logind", "org.freedesktop.login1"));
        Session session;
        ChildOptions options = session.options("app");
        options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = system.address();
        // Switches the scripted services from no system events to the shared ones, which use the
        // bus address set above.
        options.environment["TESSARINE_SCRIPT_LOGIND"] = "1";
        options.environment["TESSARINE_SCRIPT_VOLUMES"] = "Box";
        options.environment["TESSARINE_SCRIPT_BUSY"] = "1";
        Background application(kScripted, {}, options);
        ASSERT_TRUE(testing::eventually([&] { return session.reported("app", {{"menuBar", "show"}}); }));
        // The delay is held from the start.
        ASSERT_TRUE(testing::eventually([&] { return !ourInhibitors(system).empty(); }));
        // The inhibitor has to cover both shutdown and sleep. Its mode must be "delay", which
        // makes logind wait for a limited time, whereas "block" would forbid the shutdown.
        EXPECT_NE(ourInhibitors(system).find("shutdown:sleep"), std::string::npos) << ourInhibitors(system);
        EXPECT_NE(ourInhibitors(system).find("delay"), std::string::npos) << ourInhibitors(system);

        // PrepareForShutdown with true announces that the shutdown is about to begin. In this
        // round no SIGTERM is sent, so the application has to end on the announcement alone.
        if (powerOff)
            ASSERT_EQ(
                system.call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock.EmitSignal",
                            {"org.freedesktop.login1.Manager", "PrepareForShutdown", "b", "[<true>]"}),
                0);
        else
            application.signal(SIGTERM);
        EXPECT_EQ(application.waitForExit(), 0);
        // The delay must be gone afterwards, or a real shutdown would wait until logind's time
        // limit ran out. The list is polled, as the mock may update it a moment after the exit.
        EXPECT_TRUE(testing::eventually([&] { return ourInhibitors(system).empty(); }));
        const std::vector<nlohmann::json> entries = session.entries("app");
        EXPECT_FALSE(hasAlert(entries));
        ASSERT_FALSE(entries.empty());
        // Both ways of ending are held to the same log line and the same record, so a power-off
        // announced by logind and a plain SIGTERM must leave the same traces.
        const std::vector<std::string> log = entries.back()["log"];
        EXPECT_NE(std::find(log.begin(), log.end(),
                            "logout or power off continues without force eject; busy storages remain mounted: Box"),
                  log.end())
            << entries.back().dump();
        std::ifstream pending(session.folder.file("data/Tessarine Mount/PendingImportantNotification.json"));
        ASSERT_TRUE(pending);
        const nlohmann::json record = nlohmann::json::parse(pending);
        EXPECT_EQ(record["failedEjectionCount"], 1);
        EXPECT_EQ(record["cleanupDidNotFinish"], false);
    }
}

}  // namespace
}  // namespace tessarine
