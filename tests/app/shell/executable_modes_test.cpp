/*
 * Runs two builds of the command-line program as child processes and compares their output, error
 * text and exit status with exact expectations. Children start from withoutDisplay(), so the
 * desktop and password variables of whoever runs the tests do not reach them. The shipped build is
 * tested on refusals and usage, with a listening socket showing whether a command tried to
 * connect. The scripted build is steered through TESSARINE_SCRIPT_ variables and writes its calls
 * as JSON lines to a report file, which the tests read back through calls(). Tests that run
 * several rows against one report delete it before each run, so that entries belong to the current
 * row.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/app/shell/child_process.h"
#include "tests/app/shell/listening_socket.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using testing::ChildOptions;
using testing::ChildRun;
using testing::ListeningSocket;
using testing::readText;
using testing::runChild;

// A private folder for one test's files, removed with everything in it.
class ScratchFolder : public testing::TemporaryFolder {
public:
    // An empty path means the folder could not be created. Throwing here fails the test before it
    // builds file names on that path.
    ScratchFolder() : TemporaryFolder("/tmp/tessarine-shell-XXXXXX") {
        if (path().empty()) throw std::runtime_error("mkdtemp");
    }
};

// A report that was never written yields an empty list, which tests take as "no call was made". A
// line that is not valid JSON throws and fails the test.
std::vector<nlohmann::json> reportEntries(const std::string& path) {
    std::vector<nlohmann::json> entries;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) entries.push_back(nlohmann::json::parse(line));
    return entries;
}

// A null value means the variable is absent in the child, which differs from being set to "".
// emplace() leaves an entry the caller already supplied, and callers can still set one of these
// names afterwards through operator[].
ChildOptions withoutDisplay(ChildOptions options = {}) {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "TVM_PASSWORD"})
        options.environment.emplace(name, std::nullopt);
    return options;
}

// The shipped executable: what it answers before any mode body exists.
TEST(ShippedTessarineMount, ArgumentChecksAndRefusals) {
    // Status 2 stands for arguments that cannot be taken and 1 for a request that was refused or
    // failed. The "--audit-native-tvc" row gives 1 despite its malformed identifier, because this
    // build refuses the diagnostic without looking at it. Bad "--retire-native-tvc" arguments end
    // silently, while the protection commands answer in JSON on standard output.
    struct Row {
        std::vector<std::string> arguments;
        std::string standardOutput;
        std::string standardError;
        int status;
    } rows[] = {
        {{"--mount", "a.tvc", "--tvc-x"},
         "",
         "This diagnostic operation is unavailable in the local read-only edition.\n",
         1},
        {{"--audit-native-tvc", "nope"},
         "",
         "This diagnostic operation is unavailable in the local read-only edition.\n",
         1},
        {{"--retire-native-tvc", "6F9619FF-8B86-D011-B42D-00CF4FC964FF", "not*base64"}, "", "", 2},
        {{"--retire-native-tvc", "nope", "e30="}, "", "", 2},
        {{"--storage-guard-status", "x"}, "{\"error\":\"invalid_arguments\"}\n", "", 2},
        {{"--set-storage-file-protection", "maybe"}, "{\"error\":\"invalid_arguments\"}\n", "", 2},
        // A missing file is refused before anything else, by its full path.
        {{"--mount", "a.tvc"},
         "error: \u201C" + std::filesystem::current_path().string() + "/a.tvc\u201D does not exist.\n",
         "",
         1},
        // A path of 3000 bytes is accepted; the fixture's capture refuses a
        // name that long, before any connection.
        {{"--storage-guard-managed-security-checks", "/" + std::string(2999, 'f')},
         "{\"check\":\"managed_initial_status\",\"passed\":false}\n{\"error\":\"unexpected_error\"}\n",
         "",
         1},
        {{"--storage-guard-managed-expiry-check", "/" + std::string(2999, 'f')},
         "{\"check\":\"managed_initial_status\",\"passed\":false}\n{\"error\":\"unexpected_error\"}\n",
         "",
         1},
        // No file-system host beside the test build's program: none is installed.
        {{"--refresh-filesystem-registration"},
         "FSKit registration: notInstalled; uid=" + std::to_string(::getuid()) +
             " euid=" + std::to_string(::geteuid()) + "\n",
         "",
         1},
    };
    for (const auto& row : rows) {
        const ChildRun run = runChild(TESSARINE_MOUNT_EXE, row.arguments, withoutDisplay());
        EXPECT_EQ(run.standardOutput, row.standardOutput) << row.arguments[0];
        EXPECT_EQ(run.standardError, row.standardError) << row.arguments[0];
        EXPECT_EQ(run.status, row.status) << row.arguments[0];
    }
    // What else the machine has mounted is listed after the reason.
    const ChildRun eject = runChild(TESSARINE_MOUNT_EXE, {"--eject", "/nonexistent-mount-point"}, withoutDisplay());
    // rfind(text, 0) can match only at position 0, so this is a prefix test. The rest of the line
    // depends on what the machine has mounted and cannot be compared exactly.
    EXPECT_EQ(eject.standardOutput.rfind("error: Nothing is mounted at or from \u201C/nonexistent-mount-point\u201D: "
                                         "the mount table (/proc/self/mountinfo) lists no Tessarine volume",
                                         0),
              0u)
        << eject.standardOutput;
    // However many volumes are listed after the reason, the whole answer must stay on one line.
    EXPECT_EQ(std::count(eject.standardOutput.begin(), eject.standardOutput.end(), '\n'), 1);
    EXPECT_EQ(eject.standardError, "");
    EXPECT_EQ(eject.status, 1);
}

// The help text is captured once and serves as the expected text for the usage errors below, so a
// reworded help needs no change there.
TEST(ShippedTessarineMount, HelpAndNoDisplay) {
    const ChildRun help = runChild(TESSARINE_MOUNT_EXE, {"--help"}, withoutDisplay());
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.standardError, "");
    for (const char* part :
         {"--mount", "--read-only", "--eject", "TVM_PASSWORD", "--open-storage", "--storage-library", "Exit status"})
        EXPECT_NE(help.standardOutput.find(part), std::string::npos) << part;

    const ChildRun none = runChild(TESSARINE_MOUNT_EXE, {}, withoutDisplay());
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.standardOutput, "");
    // With neither arguments nor a display the same text goes to standard error, leaving standard
    // output empty for scripts that read it.
    EXPECT_EQ(none.standardError, help.standardOutput);
    // Arguments it cannot take are named first, with or without a display.
    ChildOptions display = withoutDisplay();
    // Qt's offscreen platform needs no screen, so the case "with a display" can run on a machine
    // that has none.
    display.environment["QT_QPA_PLATFORM"] = "offscreen";
    // The first element spells out its type because the loop deduces the list's element type from
    // it; the bare braces after it have no type of their own.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--mount"},
                                                      {"--help", "x"},
                                                      {"--bogus"},
                                                      {"--service", "bogusSelector"},
                                                      {"--open-storage", "a.tvc"}}) {
        for (const ChildOptions& options : {withoutDisplay(), display}) {
            const ChildRun wrong = runChild(TESSARINE_MOUNT_EXE, arguments, options);
            EXPECT_EQ(wrong.status, 2);
            EXPECT_EQ(wrong.standardOutput, "");
            // The message repeats at most two arguments: {"--bogus"} gives "--bogus", and
            // {"--open-storage", "a.tvc"} gives "--open-storage a.tvc".
            std::string typed = arguments[0] + (arguments.size() > 1 ? " " + arguments[1] : "");
            EXPECT_EQ(wrong.standardError,
                      "tessarine-mount: arguments not understood: " + typed + "\n" + help.standardOutput);
        }
    }
    // The windowed application's arguments need a display.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--storage-guard-notice"},
                                                      {"a.tvc"},
                                                      {"--service", "mountWithTessarine", "--", "a.tvc"},
                                                      {"--open-storage"},
                                                      {"--storage-library"}}) {
        // These arguments are well formed, so the error is the plain help text without the
        // "arguments not understood" line that the rows above get.
        const ChildRun windowed = runChild(TESSARINE_MOUNT_EXE, arguments, withoutDisplay());
        EXPECT_EQ(windowed.status, 2);
        EXPECT_EQ(windowed.standardError, help.standardOutput);
    }
}

TEST(ShippedTessarineMount, InvalidProtectionCommandContactsNoService) {
    ScratchFolder folder;
    // The listener stays up for the whole test but answers nobody. A connection attempt therefore
    // remains visible through connectionWaiting().
    ListeningSocket socket(folder.file("control.sock"));
    ChildOptions options = withoutDisplay();
    options.environment["TESSARINE_GUARD_SOCKET"] = folder.file("control.sock");
    // The long path has 3001 bytes with its slash, one more than the 3000 that
    // ArgumentChecksAndRefusals shows being accepted. "storage.tvc" is refused as a relative path.
    // The row beginning with "x" shows that a protection option in second place still gets the
    // JSON answer instead of the general usage text.
    const std::vector<std::vector<std::string>> invalid = {
        {"--storage-guard-status", "x"},
        {"--set-storage-file-protection"},
        {"--storage-guard-security-checks", "--storage-guard-status"},
        {"--storage-guard-security-checks", "x"},
        {"--storage-guard-reply-loss-check", "x"},
        {"x", "--storage-guard-concurrent-check"},
        {"--storage-guard-managed-security-checks", "/" + std::string(3000, 'f')},
        {"--storage-guard-managed-expiry-check", "storage.tvc"},
    };
    for (const std::vector<std::string>& arguments : invalid) {
        const ChildRun run = runChild(TESSARINE_MOUNT_EXE, arguments, options);
        EXPECT_EQ(run.standardOutput, "{\"error\":\"invalid_arguments\"}\n");
        EXPECT_EQ(run.status, 2);
        // Checked after each run, so a failure names the row that connected.
        EXPECT_FALSE(socket.connectionWaiting()) << arguments[0];
    }
    // The same socket does see the valid command's connection (refused later
    // by the peer checks: nobody serves it).
    if (::geteuid() != 0) GTEST_SKIP() << "the client connects only to a root-controlled socket folder";
    // Names a program other than the one that listens. The listener is this test process, so the
    // peer check must fail and the command reports "unavailable".
    options.environment["TESSARINE_GUARD_EXE"] = "/usr/bin/true";
    const ChildRun valid = runChild(TESSARINE_MOUNT_EXE, {"--storage-guard-status"}, options);
    EXPECT_EQ(valid.standardOutput, "{\"error\":\"unavailable\"}\n");
    EXPECT_EQ(valid.status, 1);
    // This gives the earlier checks their meaning: the socket does notice a connection, so its
    // silence for the invalid rows was not a dead listener.
    EXPECT_TRUE(socket.connectionWaiting());
    // Standard error says who listens there instead (this test), and how to stop it or run beside it.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(
        valid.standardError.rfind("The protection service at " + options.environment["TESSARINE_GUARD_SOCKET"].value() +
                                      " is process " + std::to_string(::getpid()) + " (" + self +
                                      "), not this build\u2019s /usr/bin/true: a protection service accepts only "
                                      "its own build\u2019s tessarine-mount. Stop it with \u201Ckill " +
                                      std::to_string(::getpid()) + "\u201D",
                                  0),
        0u)
        << valid.standardError;
    EXPECT_NE(valid.standardError.find("TESSARINE_GUARD_SOCKET and TESSARINE_GUARD_STATE_DIR"), std::string::npos);
}

// Every self-check mode has its runner in the shipped build: with no service
// at the socket each ends at its first step with unavailable, and the
// managed ones, as root, with the refusal of a root caller before they
// connect.
TEST(ShippedTessarineMount, EverySelfCheckModeRunsInThisBuild) {
    ScratchFolder folder;
    // The content is compared again at the end, to show that the failed managed checks left the
    // fixture file as it was.
    const std::string fixture = folder.file("fixture.tvc");
    { std::ofstream(fixture) << "storage"; }
    ChildOptions options = withoutDisplay();
    // Nothing creates this socket, so connecting fails at once and each mode stops at its first
    // step.
    options.environment["TESSARINE_GUARD_SOCKET"] = folder.file("nobody-listens.sock");
    const std::string managedError = ::geteuid() == 0 ? "unexpected_error" : "unavailable";
    const struct {
        std::vector<std::string> arguments;
        std::string firstStep;
        std::string error;
    } rows[] = {
        {{"--storage-guard-security-checks"}, "initial_status", "unavailable"},
        {{"--storage-guard-reply-loss-check"}, "initial_status", "unavailable"},
        {{"--storage-guard-concurrent-check"}, "initial_status", "unavailable"},
        {{"--storage-guard-managed-security-checks", fixture}, "managed_initial_status", managedError},
        {{"--storage-guard-managed-expiry-check", fixture}, "managed_initial_status", managedError},
    };
    for (const auto& row : rows) {
        const ChildRun run = runChild(TESSARINE_MOUNT_EXE, row.arguments, options);
        // Two lines are expected, the failed step and then the error. A mode that got past its
        // first step would print more or name another step.
        EXPECT_EQ(run.standardOutput,
                  "{\"check\":\"" + row.firstStep + "\",\"passed\":false}\n{\"error\":\"" + row.error + "\"}\n")
            << row.arguments[0];
        EXPECT_EQ(run.standardError.find("not available"), std::string::npos) << run.standardError;
        EXPECT_EQ(run.status, 1) << row.arguments[0];
    }
    EXPECT_EQ(readText(fixture), "storage");
}

// Row 0 refuses both full-edition diagnostics, with or without a display,
// before their arguments are read or any service is asked.
TEST(ShippedTessarineMount, CleanupAndReplyLossDiagnosticsAreRefusedBeforeAnyConnection) {
    ScratchFolder folder;
    ListeningSocket socket(folder.file("control.sock"));
    // The two option sets differ only in QT_QPA_PLATFORM. Both point at the listening socket, so
    // an attempt to connect would show in either case.
    ChildOptions headless = withoutDisplay();
    headless.environment["TESSARINE_GUARD_SOCKET"] = folder.file("control.sock");
    headless.environment["TESSARINE_MOUNT_ROOT"] = folder.path();
    ChildOptions display = headless;
    display.environment["QT_QPA_PLATFORM"] = "offscreen";
    // The EXFAT folder is deliberately not created. Its absence after the runs shows that the
    // refusal came before the diagnostic touched its root.
    const std::string exfatRoot = folder.file("EXFAT/TVM-ExFAT-Diagnostic.run1");
    // This path lies outside the scratch folder, so the process id keeps test runs at the same
    // time apart.
    const std::string replyLossFolder = "/var/tmp/TVM-ReplyLoss-Diagnostic.shipped" + std::to_string(::getpid());
    const std::vector<std::vector<std::string>> refused = {
        {"--diagnose-exfat-cleanup", "replay", "tvc", exfatRoot},
        {"--diagnose-exfat-cleanup", "reply-loss", "tva", exfatRoot},
        {"--diagnose-managed-reply-loss", replyLossFolder},
    };
    for (const std::vector<std::string>& arguments : refused) {
        for (const ChildOptions& options : {headless, display}) {
            SCOPED_TRACE(arguments[0] + " " + arguments[1]);
            const ChildRun run = runChild(TESSARINE_MOUNT_EXE, arguments, options);
            EXPECT_EQ(run.standardOutput, "");
            EXPECT_EQ(run.standardError, "This diagnostic operation is unavailable in the local read-only edition.\n");
            EXPECT_EQ(run.status, 1);
            EXPECT_FALSE(socket.connectionWaiting());
        }
    }
    EXPECT_FALSE(std::filesystem::exists(folder.file("EXFAT")));
    EXPECT_FALSE(std::filesystem::exists(replyLossFolder));
}

// The scripted build (full edition) drives the mode bodies.
class ScriptedTessarineMount : public ::testing::Test {
protected:
    // Names are given without their prefix: {"MOUNT", "success"} reaches the child as
    // TESSARINE_SCRIPT_MOUNT=success. The report path is set in each case, since calls() reads
    // that file.
    ChildOptions scripted(std::map<std::string, std::string> script = {}) const {
        ChildOptions options = withoutDisplay();
        options.environment["TESSARINE_SCRIPT_REPORT"] = folder_.file("report");
        for (auto& [name, value] : script) options.environment["TESSARINE_SCRIPT_" + name] = value;
        return options;
    }
    std::vector<nlohmann::json> calls() const { return reportEntries(folder_.file("report")); }
    // A file the mount's first checks accept.
    std::string storageFile(const std::string& name) const {
        // The unnamed stream is destroyed at the end of this statement, so the file is written and
        // closed before its path is returned. The parent folder must exist already, because a
        // stream creates no folders.
        std::ofstream(folder_.file(name)) << "x";
        return folder_.file(name);
    }

    // gtest builds a new fixture for each test, so each test begins with an empty folder and no
    // report.
    ScratchFolder folder_;
};

// These modes say nothing on bad arguments, so the exit status is the caller's only signal. The
// last row has a character after the base64 padding, which must be rejected instead of ignored.
TEST_F(ScriptedTessarineMount, NativeArgumentFailuresEndWithTwoAndNoOutput) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--audit-native-tvc", "nope"},
          {"--audit-native-tvc", "6F9619FF-8B86-D011-B42D-00CF4FC964FF", "x"},
          {"--tvc-lifecycle-p4", "/r", "s", "--other"},
          {"--retire-native-tvc", "6F9619FF-8B86-D011-B42D-00CF4FC964FF", "e30=x"}}) {
        const ChildRun run = runChild(TESSARINE_MOUNT_SCRIPTED_EXE, arguments, scripted());
        EXPECT_EQ(run.status, 2) << arguments[0];
        EXPECT_EQ(run.standardOutput + run.standardError, "") << arguments[0];
    }
    // This diagnostic answers a missing argument differently: a JSON line and status 1. The
    // shipped build refuses the same option before reading its arguments.
    const ChildRun replyLoss = runChild(TESSARINE_MOUNT_SCRIPTED_EXE, {"--diagnose-managed-reply-loss"}, scripted());
    EXPECT_EQ(replyLoss.standardOutput, "{\"passed\":false,\"error\":\"invalid_arguments\"}\n");
    EXPECT_EQ(replyLoss.status, 1);
}

TEST_F(ScriptedTessarineMount, RegistrationRefreshLine) {
    // The child inherits the user ids of the test process, so the test's own ids are the expected
    // ones.
    const std::string ids = "; uid=" + std::to_string(::getuid()) + " euid=" + std::to_string(::geteuid()) + "\n";
    // Only "current" and "refreshed" count as success. The reason after "failed:" is shown quoted
    // in parentheses, so "failed:no module" becomes failed("no module").
    struct Row {
        std::string result;
        std::string shown;
        int status;
    } rows[] = {
        {"current", "current", 0},
        {"refreshed", "refreshed", 0},
        {"notInstalled", "notInstalled", 1},
        {"failed:no module", "failed(\"no module\")", 1},
    };
    for (const auto& row : rows) {
        const ChildRun run = runChild(TESSARINE_MOUNT_SCRIPTED_EXE, {"--refresh-filesystem-registration"},
                                      scripted({{"REGISTRATION", row.result}}));
        EXPECT_EQ(run.standardOutput, "FSKit registration: " + row.shown + ids);
        EXPECT_EQ(run.status, row.status);
    }
}

TEST_F(ScriptedTessarineMount, MountSuccessPrintsTheLogThenTheMountPoint) {
    std::filesystem::create_directory(folder_.file("dir"));
    const std::string storage = storageFile("dir/x.tvc");
    ChildOptions options = scripted({{"MOUNT", "success"}, {"MOUNT_POINT", "/media/test/x"}});
    // The space must survive: the password is taken from the variable whole and is not split or
    // trimmed.
    options.environment["TVM_PASSWORD"] = "pass word";
    const ChildRun run =
        runChild(TESSARINE_MOUNT_SCRIPTED_EXE, {"--read-only", "--mount", folder_.file("dir/../dir/x.tvc")}, options);
    // The path was given as dir/../dir/x.tvc, but both the log and the recorded call must show the
    // normalised dir/x.tvc.
    EXPECT_EQ(run.standardOutput, "Mounting " + storage + "\nPassword accepted\nmounted at /media/test/x\n");
    EXPECT_EQ(run.standardError, "");
    EXPECT_EQ(run.status, 0);
    const auto entries = calls();
    // A fatal check, because the lines below index entries[0] and would read past an empty list.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["path"], storage);
    EXPECT_EQ(entries[0]["password"], "pass word");
    EXPECT_EQ(entries[0]["readOnly"], true);
    EXPECT_EQ(entries[0]["revealAfterMount"], false);
}

TEST_F(ScriptedTessarineMount, MountFailuresPrintTheLogThenTheError) {
    const std::string storage = storageFile("x.tvc");
    const ChildRun wrong =
        runChild(TESSARINE_MOUNT_SCRIPTED_EXE, {"--mount", storage}, scripted({{"MOUNT", "invalidPassword"}}));
    EXPECT_EQ(wrong.standardOutput,
              "Mounting " + storage + "\nPassword accepted\nerror: The password for \u201cx\u201d is incorrect.\n");
    EXPECT_EQ(wrong.status, 1);
    // The failed attempt leaves its volume in the mount table.
    const ChildRun stuck = runChild(
        TESSARINE_MOUNT_SCRIPTED_EXE, {"--mount", storage},
        scripted(
            {{"MOUNT", "stillMounted"}, {"MOUNT_POINT", "/media/test/x 1"}, {"MOUNTINFO", folder_.file("mountinfo")}}));
    // The test hands over a mount table path but writes no file there itself; the scripted attempt
    // supplies the entry. The mount point is printed after the error, with its space shown as a
    // plain space.
    EXPECT_EQ(stuck.standardOutput, "Mounting " + storage +
                                        "\nPassword accepted\nerror: The volume could not be activated.\n"
                                        "still mounted at /media/test/x 1\n");
    EXPECT_EQ(stuck.status, 1);
}

// What cannot be mounted is refused by its path before the password is read
// or the volume manager asked.
TEST_F(ScriptedTessarineMount, MountRefusalsComeFirst) {
    const std::string storage = storageFile("Mounted.tvc"), text = storageFile("notes.txt");
    // One line in the layout of /proc/self/mountinfo. After the lone "-" come the file-system type
    // and the source; the source equal to the storage path is what makes Mounted.tvc count as
    // already mounted.
    std::ofstream(folder_.file("mountinfo"))
        << "36 35 98:0 / /media/test/Mounted rw - fuse.tessarine " << storage << " rw\n";
    const auto q = [](const std::string& path) { return "\u201C" + path + "\u201D"; };
    struct Row {
        std::string path;
        std::string line;
    } rows[] = {
        {folder_.file("missing.tvc"), q(folder_.file("missing.tvc")) + " does not exist."},
        {text, q(text) + " is not a Tessarine storage: storages are files named .tvc (containers) or .tva (archives)."},
        {storage, q(storage) + " is already mounted at /media/test/Mounted."},
    };
    for (const auto& row : rows) {
        // A report left from an earlier row would make the calls().empty() check below speak about
        // the wrong run.
        std::filesystem::remove(folder_.file("report"));
        // A password is waiting on standard input, so a run that wrongly went on would have what
        // it needs to reach the volume manager and leave a report entry.
        ChildOptions options = scripted({{"MOUNTINFO", folder_.file("mountinfo")}, {"READ_REST", "1"}});
        options.standardInput = "pw\n";
        const ChildRun run = runChild(TESSARINE_MOUNT_SCRIPTED_EXE, {"--mount", row.path}, options);
        EXPECT_EQ(run.standardOutput, "error: " + row.line + "\n");
        EXPECT_EQ(run.standardError, "");
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(calls().empty()) << row.path;
    }
}

TEST_F(ScriptedTessarineMount, PasswordSourcesAndWhatChildrenInherit) {
    struct Row {
        // Null leaves TVM_PASSWORD unset, and only then is standard input read. A variable set to
        // "" still wins: the password is empty and "kept\n" stays unread.
        std::optional<std::string> variable;
        std::string input;
        std::string password;
        std::string rest;
    } rows[] = {
        {"", "kept\n", "", "kept\n"},
        {"from env 7Qx", "kept", "from env 7Qx", "kept"},
        // Passwords unlikely to stand in any environment by chance ("pw" stood in a machine's name).
        {std::nullopt, "pw 9Zk\r\nsecond", "pw 9Zk", "second"},
        {std::nullopt, "", "", ""},
    };
    for (const auto& row : rows) {
        std::filesystem::remove(folder_.file("report"));
        ChildOptions options = scripted({{"READ_REST", "1"}, {"CHILD", "1"}});
        options.environment["TVM_PASSWORD"] = row.variable;
        // For "pw 9Zk\r\nsecond" the first line without its \r\n is the password and "second"
        // remains for later readers. Input that ends at once gives an empty password, and the
        // mount is still attempted.
        options.standardInput = row.input;
        const ChildRun run = runChild(TESSARINE_MOUNT_SCRIPTED_EXE, {"--mount", storageFile("x.tvc")}, options);
        EXPECT_EQ(run.status, 0) << run.standardError;
        const auto entries = calls();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0]["password"], row.password);
        EXPECT_EQ(entries[0]["standardInputRest"], row.rest);
        EXPECT_EQ(entries[0]["childSeesPassword"], false);
        // Checks the process's own environment as well as what a child sees, so the variable must
        // be removed and not merely left out when a child is started.
        EXPECT_EQ(entries[0]["ownEnvironmentShowsPassword"], false);
    }
}

TEST_F(ScriptedTessarineMount, EjectLines) {
    // `retire` is the outcome of the native session's retirement and `eject` that of the ordinary
    // eject. A retirement of "false" is no error, only a different success text. In the third row
    // a failed retirement decides the result although the eject is set to succeed.
    struct Row {
        std::string retire;
        std::string eject;
        std::string line;
        int status;
    } rows[] = {
        {"true", "ok", "ejected /media/test/raw; native TVC session retired\n", 0},
        {"false", "ok", "ejected /media/test/raw; local in-use mark cleanup complete\n", 0},
        {"fail", "ok",
         "error: \u201C/media/test/raw\u201D could not be ejected: The native session could not be retired.\n", 1},
        {"false", "fail", "error: \u201C/media/test/raw\u201D could not be ejected: The storage is busy.\n", 1},
    };
    std::ofstream(folder_.file("mountinfo")) << "36 35 98:0 / /media/test/raw rw - fuse.tessarine /s/raw.tvc rw\n";
    for (const auto& row : rows) {
        const ChildRun run = runChild(
            TESSARINE_MOUNT_SCRIPTED_EXE, {"--eject", "/media/test/raw"},
            scripted({{"RETIRE", row.retire}, {"EJECT", row.eject}, {"MOUNTINFO", folder_.file("mountinfo")}}));
        EXPECT_EQ(run.standardOutput, row.line);
        EXPECT_EQ(run.standardError, "");
        EXPECT_EQ(run.status, row.status);
    }
}

TEST_F(ScriptedTessarineMount, EjectOfAStorageFileReachesItsMountPoint) {
    const std::string storage = folder_.file("my storage.tvc");
    std::ofstream(storage) << "x";
    const std::string other = folder_.file("other.tvc");
    std::ofstream(other) << "x";
    // Sources and mount points as the mount table writes them (\040 for a space).
    auto escaped = [](std::string text) {
        // The search restarts at the beginning each time and still ends, because the replacement
        // holds no space. The doubled backslash yields the four characters \040, so "my
        // storage.tvc" becomes "my\040storage.tvc".
        for (size_t at; (at = text.find(' ')) != std::string::npos;) text.replace(at, 1, "\\040");
        return text;
    };
    // The ext4 line has the same source as the second entry but the wrong file-system type, so it
    // must neither be chosen for the eject nor be listed.
    std::ofstream(folder_.file("mountinfo"))
        << "36 35 98:0 / /media/test/other rw - fuse.tessarine " << other << " rw\n"
        << "37 35 98:1 / /media/test/my\\040storage rw - fuse.tessarine " << escaped(storage) << " rw\n"
        << "38 35 98:2 / /media/test/plain rw - ext4 " << escaped(storage) << " rw\n";
    // A path is taken as typed, made absolute and without "." steps.
    struct Row {
        // `typed` is the argument, `mountPoint` is where the eject must arrive, and `named` is how
        // messages call the volume: the path as typed, made absolute, not the mount point it led
        // to.
        std::string typed;
        std::string mountPoint;
        std::string named;
    } rows[] = {
        {storage, "/media/test/my storage", storage},
        {folder_.path() + "/./my storage.tvc", "/media/test/my storage", storage},
        {"/media/test/other", "/media/test/other", "/media/test/other"},
    };
    for (const auto& row : rows) {
        std::filesystem::remove(folder_.file("report"));
        const ChildRun run = runChild(TESSARINE_MOUNT_SCRIPTED_EXE, {"--eject", row.typed},
                                      scripted({{"MOUNTINFO", folder_.file("mountinfo")}}));
        EXPECT_EQ(run.standardOutput, "ejected " + row.named + "; local in-use mark cleanup complete\n");
        const auto entries = calls();
        // A storage typed: its mount point is asked as a native service volume too.
        const size_t retirements = row.named == row.mountPoint ? 1 : 2;
        // The report holds the retirement requests first and the eject last. For the storage file
        // that is the file, its mount point, then the eject at index 2; for a typed mount point
        // the eject is at index 1.
        ASSERT_EQ(entries.size(), retirements + 1);
        EXPECT_EQ(entries[0]["path"], row.named);
        if (retirements == 2) {
            EXPECT_EQ(entries[1]["path"], row.mountPoint);
        }
        const auto& eject = entries[retirements];
        EXPECT_EQ(eject["mountPoint"], row.mountPoint);
        EXPECT_EQ(eject["imageMap"],
                  nlohmann::json({{"/dev/loop7", "/images/first.img"}, {"/dev/loop9", "/images/third.img"}}));
        EXPECT_EQ(eject["acceptsOwnMark"], true);
        EXPECT_EQ(eject["acceptsOtherMark"], false);
    }
    // Nothing there: the reason names the path and lists what is mounted, and nothing is ejected.
    std::filesystem::remove(folder_.file("report"));
    // The file was never created. Ejecting looks only at the mount table, so the answer is about
    // what is mounted and not about a missing file.
    const ChildRun missing = runChild(TESSARINE_MOUNT_SCRIPTED_EXE, {"--eject", folder_.file("missing.tvc")},
                                      scripted({{"MOUNTINFO", folder_.file("mountinfo")}}));
    // The volumes appear in the order of the mount table, with \040 turned back into a space and
    // the ext4 line left out.
    EXPECT_EQ(missing.standardOutput,
              "error: Nothing is mounted at or from \u201C" + folder_.file("missing.tvc") +
                  "\u201D: the mount table (/proc/self/mountinfo) lists no Tessarine volume at that path or from that "
                  "file. Mounted now: \u201C/media/test/other\u201D from \u201C" +
                  other + "\u201D, \u201C/media/test/my storage\u201D from \u201C" + storage + "\u201D.\n");
    EXPECT_EQ(missing.status, 1);
    // The single entry is the retirement asked for the typed path. With no mount point found there
    // is no second request and no eject.
    EXPECT_EQ(calls().size(), 1u) << "only the native retirement was asked";
}

}  // namespace
}  // namespace tessarine
