/*
 * Runs the built tessarine-mount's check modes as child processes against a protection service
 * started for the test, and compares the JSON lines they print, their exit status and the
 * service's state before and after. SetUp brings up polkit, then the guard, and waits until its
 * protection is ready. The modes run through asRoot(), asNobody() or asNobodyApproved(), the last
 * with an administrator answering on a terminal. Their output is mostly parsed by linesByPython()
 * and compared by value. Each test first puts the protection on or off with switchProtection(),
 * because the checks depend on it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "platform/ipc/process_token.h"
#include "tests/app/shell/child_process.h"
#include "tests/app/shell/listening_socket.h"
#include "tests/guard/control/running_guard.h"
#include "tests/support/process_files.h"
#include "tests/support/system_polkit.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using guard_testing::guardStatus;
using guard_testing::RunningGuard;
using testing::ChildOptions;
using testing::ChildRun;
using testing::runChild;

// A full path, because SetUp tests it with access(), which does not search PATH.
constexpr const char* kSelfCheckPython = "/usr/bin/python3";
constexpr const char* kSelfCheckSetpriv = "/usr/bin/setpriv";

// Every line parsed by python's own JSON reader, and given back as the list
// of its documents (one JSON document per line), so that records compare by
// value rather than by spelling.
nlohmann::json linesByPython(const std::string& output) {
    // The output is fed to python as standard input: the lines {"a":1} and {"b":2} come back as
    // [{"a":1},{"b":2}]. One malformed line makes python fail as a whole, and no output at all
    // gives an empty list.
    const ChildRun python =
        runChild(kSelfCheckPython,
                 {"-c", "import json,sys; print(json.dumps([json.loads(l) for l in sys.stdin.read().splitlines()]))"},
                 ChildOptions{{}, output});
    // An ASSERT cannot be used in a function that returns a value. After a failure the empty array
    // lets the callers' size checks fail in turn, where parsing python's output would throw.
    EXPECT_EQ(python.status, 0) << output << python.standardError;
    return python.status == 0 ? nlohmann::json::parse(python.standardOutput) : nlohmann::json::array();
}

// A guard of its own that accepts the built tessarine-mount as its client,
// with the modes run against it as root or as nobody; an administrator
// approves through the real polkitd, typing the password at the text agent
// that the mode starts on its terminal.
class SelfCheckEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the protection service runs as root";
        if (::access(kSelfCheckPython, X_OK) != 0 || ::access(kSelfCheckSetpriv, X_OK) != 0)
            GTEST_SKIP() << "needs python3 and setpriv";
        // A machine without a usable polkit skips the test, while a polkit that should have worked
        // and did not fails it. Both are settled before the guard is started.
        polkit_ = std::make_unique<testing::SystemPolkit>();
        if (!polkit_->skipReason().empty()) GTEST_SKIP() << polkit_->skipReason();
        ASSERT_EQ(polkit_->failure(), "");
        // Lets users other than root enter the folder, since the modes also run as nobody.
        ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
        // The guard accepts tessarine-mount as its client; --client-exe adds this test program,
        // which asks for the status itself through guardStatus().
        guard_ =
            std::make_unique<RunningGuard>(TESSARINE_MOUNT_EXE, std::vector<std::string>{},
                                           std::vector<std::string>{"--client-exe", guard_testing::ownExecutable()});
        ASSERT_TRUE(guard_->ready()) << guard_->log();
        std::optional<StorageGuardStatus> status;
        // A guard that answers may not have its protection ready yet. The status is asked up to
        // 500 times, 20 ms apart, so about ten seconds at most, and the last answer is judged
        // below.
        for (int attempt = 0; attempt < 500 && !(status && status->openStorageProtectionReady()); ++attempt) {
            status = guardStatus(*guard_);
            ::usleep(20'000);
        }
        ASSERT_TRUE(status && status->openStorageProtectionReady()) << guard_->log();
    }
    ChildOptions options() const {
        ChildOptions options;
        options.environment["TESSARINE_GUARD_SOCKET"] = guard_->socket();
        options.environment["TESSARINE_GUARD_EXE"] = std::string(TESSARINE_GUARD_BINARY);
        // With no display named, the runs do not depend on a graphical session the testing machine
        // may have.
        options.environment["DISPLAY"] = std::nullopt;
        options.environment["WAYLAND_DISPLAY"] = std::nullopt;
        return options;
    }
    ChildRun asRoot(const std::string& option, std::vector<std::string> more = {}) const {
        // The mode comes first and its values after it: "--set-storage-file-protection" with
        // {"on"} gives the option and then "on".
        more.insert(more.begin(), option);
        return runChild(TESSARINE_MOUNT_EXE, more, options());
    }
    static std::vector<std::string> nobody(const std::string& option, const std::vector<std::string>& more) {
        // setpriv changes to user and group 65534 and then runs the program named after its own
        // options. Clearing the groups matters, as root's supplementary groups would otherwise
        // stay with the process.
        std::vector<std::string> arguments = {kSelfCheckSetpriv, "--reuid=65534",     "--regid=65534",
                                              "--clear-groups",  TESSARINE_MOUNT_EXE, option};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    }
    ChildRun asNobody(const std::string& option, const std::vector<std::string>& more = {}) const {
        // Kept in a variable because both iterators below must come from the same vector.
        const std::vector<std::string> arguments = nobody(option, more);
        return runChild(arguments[0], {arguments.begin() + 1, arguments.end()}, options());
    }
    // As nobody on a terminal, where an administrator answers each of polkit's
    // questions with the password, or declines; `steps` gets what they did.
    ChildRun asNobodyApproved(const std::string& option, bool approves = true, std::string* steps = nullptr,
                              const std::vector<std::string>& more = {}) {
        // A new number for each run, so the files are 1.out, 1.err and 1.steps, then 2.out and so
        // on. A run that wrote nothing cannot be mistaken for the one before it.
        const std::string stem = folder_.file(std::to_string(++runs_));
        ChildOptions approved = options();
        // Set only for an administrator who approves; a run that is to be declined gets no
        // password.
        if (approves) approved.environment["TESSARINE_AGENT_PASSWORD"] = polkit_->password();
        ChildRun run = runChild(kSelfCheckPython,
                                testing::answeredOnATerminal(stem + ".steps", polkit_->administrator(), approves,
                                                             stem + ".out", stem + ".err", nobody(option, more)),
                                approved);
        // The child started here is the python driver, so the mode's own output is taken from its
        // files. The driver's errors are kept behind the mode's, to show up in failure messages.
        run.standardOutput = testing::processFileText(stem + ".out");
        run.standardError = testing::processFileText(stem + ".err") + run.standardError;
        if (steps) *steps = testing::processFileText(stem + ".steps");
        return run;
    }
    void switchProtection(bool on) {
        std::string steps;
        // Changing the protection needs an administrator's approval, so this goes through the
        // terminal as well. A failed ASSERT leaves only this helper; the calling test goes on.
        const ChildRun run = asNobodyApproved("--set-storage-file-protection", true, &steps, {on ? "on" : "off"});
        ASSERT_EQ(run.status, 0) << run.standardOutput << run.standardError << steps << guard_->log();
        // One line: the status the service saved.
        const nlohmann::json printed = linesByPython(run.standardOutput);
        ASSERT_EQ(printed.size(), 1u) << run.standardOutput;
        EXPECT_EQ(printed[0]["desiredEnabled"], on);
    }
    nlohmann::json printedStatus() const {
        const ChildRun run = asRoot("--storage-guard-status");
        EXPECT_EQ(run.status, 0) << run.standardOutput;
        // With no line printed, at() throws and the test fails there, where an index would read
        // past the end.
        return linesByPython(run.standardOutput).at(0);
    }

    testing::TemporaryFolder folder_;
    std::unique_ptr<testing::SystemPolkit> polkit_;
    int runs_ = 0;
    // Declared last and so destroyed first: the guard is gone before polkit and the folder are.
    std::unique_ptr<RunningGuard> guard_;
};

// Each inner pair becomes a member, so passedLine("x") is {"check":"x","passed":true}.
nlohmann::json passedLine(const std::string& check) { return {{"check", check}, {"passed", true}}; }
nlohmann::json failedLine(const std::string& check) { return {{"check", check}, {"passed", false}}; }
nlohmann::json errorLine(const std::string& code) { return {{"error", code}}; }

// A run that passed its first `passed` checks, failed `check` and ended on `error`.
void expectStoppedAt(const ChildRun& run, size_t passed, const std::string& check, const std::string& error) {
    EXPECT_EQ(run.status, 1) << run.standardOutput << run.standardError;
    const nlohmann::json lines = linesByPython(run.standardOutput);
    // One line for each passed check, one for the failed check and one for the error: with passed
    // = 8 there are ten lines, the failure at index 8 and the error at index 9.
    ASSERT_EQ(lines.size(), passed + 2) << run.standardOutput;
    // A line without a "passed" member counts as not passed, so a waiting line among them would
    // fail here.
    for (size_t index = 0; index < passed; ++index)
        EXPECT_EQ(lines[index].value("passed", false), true) << lines[index];
    EXPECT_EQ(lines[passed], failedLine(check));
    EXPECT_EQ(lines[passed + 1], errorLine(error));
}

TEST_F(SelfCheckEndToEnd, SecurityChecksPassForAUserAnAdministratorApprovesAndStopAtTheApprovalOtherwise) {
    // With the protection off the run would end at its initial status and reach none of the checks
    // below.
    switchProtection(true);
    const nlohmann::json before = printedStatus();

    // Declined, the run stops at the first request that needs the right,
    // where the administrator is asked.
    std::string steps;
    const ChildRun declined = asNobodyApproved("--storage-guard-security-checks", false, &steps);
    // Asked once and not again after the refusal.
    EXPECT_EQ(steps, "asked\ndeclined\nfailed\n") << declined.standardError << guard_->log();
    expectStoppedAt(declined, 10, "owner_connection_noop", "invalid_reply");

    // Root, whom the service never approves by itself, gets no approval.
    expectStoppedAt(asRoot("--storage-guard-security-checks"), 8, "administrator_authorization",
                    "authorization_denied");

    const ChildRun approved = asNobodyApproved("--storage-guard-security-checks", true, &steps);
    EXPECT_EQ(approved.status, 0) << approved.standardOutput << approved.standardError << guard_->log();
    EXPECT_EQ(steps, "asked\nanswered\ncomplete\n") << "the approval holds for the process's later requests";
    const nlohmann::json lines = linesByPython(approved.standardOutput);
    // Eighteen passed checks, the waiting line and the closing report.
    ASSERT_EQ(lines.size(), 20u) << approved.standardOutput;
    // The line that announces the wait has no "passed" member, so the loop below leaves it out.
    // This is why 20 lines give 18 names.
    EXPECT_EQ(lines[16], (nlohmann::json{{"check", "challenge_expiry_wait"}, {"waitingSeconds", 61}}));
    std::vector<std::string> passed;
    for (const auto& line : lines)
        if (line.contains("passed")) {
            EXPECT_EQ(line["passed"], true) << line;
            passed.push_back(line["check"]);
        }
    EXPECT_EQ(passed.size(), 18u);
    const nlohmann::json& report = lines.back();
    ASSERT_TRUE(report.contains("passedChecks")) << approved.standardOutput << guard_->log();
    // Names and order must both agree: the report has to list what was printed, in the order it
    // was printed.
    EXPECT_EQ(report["passedChecks"], passed);
    EXPECT_EQ(report["status"], before);
    // Asked again from the service, so the unchanged state does not rest on the run's own report.
    // The comparison takes in the revision, so a change that was undone again would show.
    EXPECT_EQ(printedStatus(), before);
}

TEST_F(SelfCheckEndToEnd, ReplyLossAndConcurrentChangesAsAUserAnAdministratorApproves) {
    switchProtection(true);
    const nlohmann::json before = printedStatus();

    // Run without a terminal or an administrator: this check has to pass with no approval.
    const ChildRun replyLoss = asNobody("--storage-guard-reply-loss-check");
    EXPECT_EQ(replyLoss.status, 0) << replyLoss.standardOutput << replyLoss.standardError;
    const nlohmann::json lost = linesByPython(replyLoss.standardOutput);
    // Four checks and the closing status; the two lines in the middle are counted but not
    // compared.
    ASSERT_EQ(lost.size(), 5u) << replyLoss.standardOutput;
    EXPECT_EQ(lost[0], passedLine("discarded_reply_timed_out"));
    EXPECT_EQ(lost[3], passedLine("connection_local_read_only_state_unchanged"));
    ASSERT_TRUE(lost[4].contains("status")) << replyLoss.standardOutput;
    EXPECT_EQ(lost[4]["status"], before);

    const ChildRun concurrent = asNobodyApproved("--storage-guard-concurrent-check");
    EXPECT_EQ(concurrent.status, 0) << concurrent.standardOutput << concurrent.standardError << guard_->log();
    const nlohmann::json lines = linesByPython(concurrent.standardOutput);
    ASSERT_EQ(lines.size(), 4u) << concurrent.standardOutput;
    EXPECT_EQ(lines[0],
              (nlohmann::json{{"check", "administrator_authorization_temporarily_disables_closed_protection"}}));
    EXPECT_EQ(lines[1], passedLine("one_saved_one_conflict_single_revision"));
    EXPECT_EQ(lines[2], passedLine("closed_protection_restored_on"));
    ASSERT_TRUE(lines[3].contains("status")) << concurrent.standardOutput;
    // Two changes are saved, one by the winner of the two concurrent requests and one by turning
    // the protection back on. The request that met the conflict adds none, so a revision of 4
    // becomes 6.
    EXPECT_EQ(lines[3]["status"]["revision"], before["revision"].get<uint64_t>() + 2);
    // The same facts from the service itself, without the mode in between.
    const auto after = guardStatus(*guard_);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->openStorageProtectionReady());
    EXPECT_EQ(after->desiredEnabled, true);
    EXPECT_EQ(after->appliedEnabled, true);
    EXPECT_EQ(after->revision, before["revision"].get<uint64_t>() + 2);
}

TEST_F(SelfCheckEndToEnd, ProtectionOffOrNoServiceEndsAtTheStartWithTwoLines) {
    switchProtection(false);
    // Taken after the switch, which saves a revision of its own.
    const uint64_t revision = guardStatus(*guard_)->revision;
    for (const char* option : {"--storage-guard-security-checks", "--storage-guard-concurrent-check"}) {
        SCOPED_TRACE(option);
        const ChildRun run = asRoot(option);
        // Compared as exact text, which also fixes the spelling, the order of the members and the
        // line ends.
        EXPECT_EQ(run.standardOutput, "{\"check\":\"initial_status\",\"passed\":false}\n{\"error\":\"conflict\"}\n");
        EXPECT_EQ(run.status, 1);
    }
    // Runs that ended at the start must have saved nothing.
    EXPECT_EQ(guardStatus(*guard_)->revision, revision);

    // A failing run ends while its connections' threads may still run:
    // the process must end cleanly every time.
    std::vector<std::future<ChildRun>> runs;
    int clean = 0;
    // Two hundred runs, four at a time, so the processes end while others compete for the machine
    // and the service.
    for (int index = 0; index < 200; ++index) {
        // asRoot() changes nothing in the fixture, so it can run on several threads.
        // asNobodyApproved() could not be used like this, as it counts up runs_.
        runs.push_back(std::async(std::launch::async, [&] { return asRoot("--storage-guard-security-checks"); }));
        // Collects until four are pending. The second condition lets the last round through even
        // if it is not full, so no run is left out of the count.
        if (runs.size() < 4 && index < 199) continue;
        for (auto& pending : runs) {
            const ChildRun run = pending.get();
            // A crash at the end would change the exit status, and a complaint would show on
            // standard error, so either one lowers the count.
            clean +=
                run.status == 1 && run.standardError.empty() &&
                run.standardOutput == "{\"check\":\"initial_status\",\"passed\":false}\n{\"error\":\"conflict\"}\n";
        }
        // A future gives its result once, so the batch is emptied before the next one starts.
        runs.clear();
    }
    EXPECT_EQ(clean, 200);

    // From here nothing answers on the socket. The runs stop at the same first check as before,
    // but with "unavailable" in place of "conflict".
    guard_->stop();
    for (const char* option :
         {"--storage-guard-security-checks", "--storage-guard-reply-loss-check", "--storage-guard-concurrent-check"}) {
        SCOPED_TRACE(option);
        const ChildRun run = asRoot(option);
        EXPECT_EQ(run.standardOutput, "{\"check\":\"initial_status\",\"passed\":false}\n{\"error\":\"unavailable\"}\n");
        EXPECT_EQ(run.status, 1);
    }
}

// The managed modes against the shipped service: approved by an
// administrator, a user's run passes; declined, it stops at the first
// prepare, which needs the approval. Neither touches the fixture. As root
// they stop before they connect: a socket that takes connections sees none,
// though it does see the status command's.
TEST_F(SelfCheckEndToEnd, ManagedModesPassForAUserAnAdministratorApprovesAndStopAtThePrepareOtherwise) {
    // A permit goes only to a process inside an audit session: the runs get this one's.
    { std::ofstream("/proc/self/loginuid") << 65534; }
    // Read after the write above, because the kernel assigns the audit session when the login user
    // is set. If the write had no effect, there may be no session and the test is skipped.
    const auto token = ProcessToken::current();
    if (!token || token->sessionid == ProcessToken::kNoSession)
        GTEST_SKIP() << "the kernel gives this process no audit session";
    switchProtection(true);
    testing::TemporaryFolder folder;
    // The runs as nobody must be able to reach the fixture inside.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const std::string fixture = folder.file("fixture.tvc");
    { std::ofstream(fixture) << "storage"; }
    // The inode number is compared after each mode, to show that the file was not replaced.
    struct stat before {};
    ASSERT_EQ(::stat(fixture.c_str(), &before), 0);
    testing::TemporaryFolder sockets;
    testing::ListeningSocket listening(sockets.file("control.sock"));
    ChildOptions listened = options();
    // Same options, but the socket is one that only listens, so a connection stays waiting there
    // where the test can see it.
    listened.environment["TESSARINE_GUARD_SOCKET"] = sockets.file("control.sock");
    for (const char* option : {"--storage-guard-managed-security-checks", "--storage-guard-managed-expiry-check"}) {
        SCOPED_TRACE(option);
        std::string steps;
        // The service refuses every request while it rebuilds its index after
        // another mount of the machine came or went, and drops the permits it
        // gave: a run that met it is taken again.
        const auto answeredRun = [&](bool approves) {
            ChildRun run;
            // At most five runs, half a second apart. If the last one is still refused it is
            // returned as it is and the comparisons fail on it. Each attempt overwrites steps,
            // which therefore belongs to the run returned.
            for (int attempt = 0; attempt < 5; ++attempt) {
                run = asNobodyApproved(option, approves, &steps, {fixture});
                if (run.standardOutput.find("{\"error\":\"unavailable\"}") == std::string::npos) break;
                ::usleep(500'000);
            }
            return run;
        };
        const ChildRun declined = answeredRun(false);
        // Twenty-one checks pass without approval, so 23 lines are expected here.
        expectStoppedAt(declined, 21, "managed_owner_prepare", "invalid_reply");
        const ChildRun approved = answeredRun(true);
        EXPECT_EQ(approved.status, 0) << approved.standardOutput << approved.standardError << guard_->log();
        EXPECT_EQ(steps, "asked\nanswered\ncomplete\n");
        const nlohmann::json lines = linesByPython(approved.standardOutput);
        ASSERT_FALSE(lines.empty()) << approved.standardOutput;
        const nlohmann::json& report = lines.back();
        ASSERT_TRUE(report.contains("passedChecks")) << approved.standardOutput;
        const bool expiry = std::string(option) == "--storage-guard-managed-expiry-check";
        // The expiry mode ends with one check more than the other, and its last check has a
        // different name.
        EXPECT_EQ(report["passedChecks"].size(), expiry ? 35u : 34u);
        EXPECT_EQ(report["passedChecks"].back(),
                  expiry ? "managed_final_status_unchanged" : "managed_final_status_unchanged_no_file_syscalls");
        // The service is asked after the run, so the report must show the state the run left
        // behind.
        EXPECT_EQ(report["status"], printedStatus());
        const ChildRun root = runChild(TESSARINE_MOUNT_EXE, {option, fixture}, listened);
        EXPECT_EQ(root.status, 1) << root.standardError;
        // Two objects in braces make an array, so exactly these two lines are expected.
        EXPECT_EQ(linesByPython(root.standardOutput),
                  (nlohmann::json{failedLine("managed_initial_status"), errorLine("unexpected_error")}));
        // Holds only because nothing has connected to this socket yet; the status command that
        // does connect comes after the loop.
        EXPECT_FALSE(listening.connectionWaiting());
        struct stat after {};
        ASSERT_EQ(::stat(fixture.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
    // The counterpart to the runs as root: with the same options this command does connect, which
    // shows that the listening socket would have revealed a connection from them. It gets no
    // answer and so prints "unavailable".
    const ChildRun status = runChild(TESSARINE_MOUNT_EXE, {"--storage-guard-status"}, listened);
    EXPECT_EQ(status.standardOutput, "{\"error\":\"unavailable\"}\n");
    EXPECT_TRUE(listening.connectionWaiting());
}

}  // namespace
}  // namespace tessarine
