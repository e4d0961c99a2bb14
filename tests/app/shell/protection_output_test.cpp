/*
 * Checks how results and failures of the storage guard commands become one line of JSON and an
 * exit status. The first tests call the output functions directly. The later ones start the
 * scripted executable, whose guard and runner are steered by TESSARINE_SCRIPT_ variables and which
 * notes its calls in a report file in the test's folder. The last test holds both ends of the
 * child's pipes and releases the runner step by step, to see when each line arrives.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "app/shell/protection_command_output.h"
#include "tests/app/shell/child_process.h"

namespace tessarine {
namespace {

using testing::ChildOptions;
using testing::ChildRun;
using testing::runChild;

// A failure may come as a plain value or wrapped in an exception pointer, and both forms must give
// the same word. Only invalid arguments give status 2. Exceptions of other types share one word,
// and so does a null pointer, which must not be rethrown because that is undefined.
TEST(ProtectionCommandOutput, FailureWordsAndStatuses) {
    struct Row {
        StorageGuardCommandFault fault;
        std::string word;
        int status;
    } rows[] = {
        {StorageGuardCommandError::invalidArguments, "invalid_arguments", 2},
        {StorageGuardClientFailure::unavailable, "unavailable", 1},
        {StorageGuardClientFailure::invalidReply, "invalid_reply", 1},
        {StorageGuardClientFailure::authorizationDenied, "authorization_denied", 1},
        {StorageGuardClientFailure::conflict, "conflict", 1},
        {StorageGuardClientFailure::timedOut, "timed_out", 1},
        {std::make_exception_ptr(StorageGuardClientFailure::conflict), "conflict", 1},
        {std::make_exception_ptr(StorageGuardCommandError::invalidArguments), "invalid_arguments", 2},
        {std::make_exception_ptr(std::runtime_error("x")), "unexpected_error", 1},
        {std::make_exception_ptr(42), "unexpected_error", 1},
        {std::exception_ptr(), "unexpected_error", 1},
    };
    for (const auto& row : rows) {
        const CommandOutput output = storageGuardFailureOutput(row.fault);
        EXPECT_EQ(output, (CommandOutput{"{\"error\":\"" + row.word + "\"}", row.status})) << row.word;
    }
    EXPECT_EQ(storageGuardCommandOutput(StorageGuardClientFailure::timedOut),
              (CommandOutput{"{\"error\":\"timed_out\"}", 1}));
}

TEST(ProtectionCommandOutput, RecordsInDeclarationOrderWithoutAbsentFields) {
    StorageGuardStatus status;
    status.instance = *Uuid::parse("6F9619FF-8B86-D011-B42D-00CF4FC964FF");
    const CommandOutput printed = storageGuardCommandOutput(status);
    EXPECT_EQ(printed.status, 0);
    // The field was not set above, so its name must be missing from the line rather than appear
    // with a null value.
    EXPECT_EQ(printed.line.find("desiredEnabled"), std::string::npos);
    // A reverse search limited to position 0 tests for a prefix, so the fields after the revision
    // may change without touching this test.
    EXPECT_EQ(printed.line.rfind("{\"instance\":\"6F9619FF-8B86-D011-B42D-00CF4FC964FF\",\"revision\":0,", 0), 0u);

    const CommandOutput report = storageGuardSecurityReportOutput(StorageGuardSecurityReport{{"a", "b"}, status});
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(report.line.rfind("{\"passedChecks\":[\"a\",\"b\"],\"status\":{\"instance\":", 0), 0u);

    EXPECT_EQ(encodedLine(encodeJSON(StorageGuardSecurityProgress{"wait", std::nullopt, 5})),
              "{\"check\":\"wait\",\"waitingSeconds\":5}");
    // Text that is not UTF-8 cannot be encoded: an empty line, the status kept.
    EXPECT_EQ(encodedLine(encodeJSON(StorageGuardSecurityProgress{"\xff", true, std::nullopt})), "");
    // The byte starts a two-byte sequence that never ends, so the whole report becomes an empty
    // line although its status part could be encoded.
    EXPECT_EQ(storageGuardSecurityReportOutput(StorageGuardSecurityReport{{"\xc3"}, status}), (CommandOutput{"", 0}));
}

// Makes the child's environment from short names: "GUARD" with "timedOut" becomes
// TESSARINE_SCRIPT_GUARD=timedOut. The report path is set in each case, so a missing report means
// that no call was noted.
ChildOptions scriptedGuard(const std::string& folder, std::map<std::string, std::string> script) {
    ChildOptions options;
    options.environment["TESSARINE_SCRIPT_REPORT"] = folder + "/report";
    for (auto& [name, value] : script) options.environment["TESSARINE_SCRIPT_" + name] = value;
    return options;
}

// Googletest builds a new fixture object for each test, so each starts in its own empty folder and
// does not see calls noted by another.
class ProtectionCommandRuns : public ::testing::Test {
protected:
    ProtectionCommandRuns() {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X characters.
        char name[] = "/tmp/tessarine-guard-output-XXXXXX";
        folder_ = ::mkdtemp(name);
    }
    ~ProtectionCommandRuns() override { std::filesystem::remove_all(folder_); }
    std::string folder_;
};

TEST_F(ProtectionCommandRuns, TransactionResultsThroughTheExecutable) {
    const std::string status =
        "{\"instance\":\"6F9619FF-8B86-D011-B42D-00CF4FC964FF\",\"revision\":7,\"desiredEnabled\":true,";
    struct Row {
        std::vector<std::string> arguments;
        std::string guard;
        // The error rows include the line break, so together with the count of one break below
        // they fix the entire output; the status rows leave the rest of the record open.
        std::string line;  // a prefix of the printed line
        int status;
    } rows[] = {
        {{"--storage-guard-status"}, "status", status, 0},
        {{"--storage-guard-status"}, "timedOut", "{\"error\":\"timed_out\"}\n", 1},
        {{"--storage-guard-status"}, "unavailable", "{\"error\":\"unavailable\"}\n", 1},
        {{"--storage-guard-status"}, "invalidReply", "{\"error\":\"invalid_reply\"}\n", 1},
        {{"--set-storage-file-protection", "on"}, "authorizationDenied", "{\"error\":\"authorization_denied\"}\n", 1},
        {{"--set-storage-file-protection", "off"}, "conflict", "{\"error\":\"conflict\"}\n", 1},
        {{"--set-storage-file-protection", "off"}, "status", status, 0},
    };
    for (const auto& row : rows) {
        const ChildRun run =
            runChild(TESSARINE_MOUNT_SCRIPTED_EXE, row.arguments, scriptedGuard(folder_, {{"GUARD", row.guard}}));
        EXPECT_EQ(run.standardOutput.rfind(row.line, 0), 0u) << row.guard << ": " << run.standardOutput;
        EXPECT_EQ(std::count(run.standardOutput.begin(), run.standardOutput.end(), '\n'), 1);
        EXPECT_EQ(run.status, row.status) << row.guard;
    }
    // An unavailable service's refusal goes to standard error, beside the unchanged line; other
    // outcomes never look for one.
    for (const auto& [guard, error] : std::vector<std::pair<std::string, std::string>>{
             {"unavailable", "another build's service\n"}, {"timedOut", ""}, {"status", ""}}) {
        const ChildRun run =
            runChild(TESSARINE_MOUNT_SCRIPTED_EXE, {"--storage-guard-status"},
                     scriptedGuard(folder_, {{"GUARD", guard}, {"GUARD_REFUSAL", "another build's service"}}));
        // The refusal text is set in all three runs, so an empty standard error shows that it was
        // left out, not that there was none.
        EXPECT_EQ(run.standardError, error) << guard;
        EXPECT_EQ(std::count(run.standardOutput.begin(), run.standardOutput.end(), '\n'), 1) << guard;
    }
    // The preference commands ask for the value given; the invalid one asks nothing.
    const std::string calls = testing::readText(folder_ + "/report");
    EXPECT_NE(calls.find("{\"call\":\"startTransaction\",\"desired\":true}"), std::string::npos);
    EXPECT_NE(calls.find("{\"call\":\"startTransaction\",\"desired\":false}"), std::string::npos);
    // Must come before the next run: with the old report still there, its existence could not show
    // whether the invalid command made a call.
    std::filesystem::remove(folder_ + "/report");
    const ChildRun invalid =
        runChild(TESSARINE_MOUNT_SCRIPTED_EXE, {"--set-storage-file-protection"}, scriptedGuard(folder_, {}));
    EXPECT_EQ(invalid.standardOutput, "{\"error\":\"invalid_arguments\"}\n");
    EXPECT_EQ(invalid.status, 2);
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/report"));
}

TEST_F(ProtectionCommandRuns, SelfTestRunsThroughTheExecutable) {
    const std::string report = "{\"passedChecks\":[\"first\",\"second\"],\"status\":{\"instance\":";
    // Lines printed before a failure stay, and the status follows the end of the run: two progress
    // lines and a conflict give three lines and status 1. Progress that cannot be encoded gives an
    // empty line without ending the run, and a report that cannot be encoded still gives status 0.
    struct Row {
        std::vector<std::string> arguments;
        std::string runner;
        // An empty entry stands for a line that is itself empty, not for a prefix that fits
        // everything.
        std::vector<std::string> lines;  // prefixes of the printed lines
        int status;
    } rows[] = {
        {{"--storage-guard-security-checks"},
         "progress,waiting,report",
         {"{\"check\":\"check_1\",\"passed\":true}", "{\"check\":\"waiting\",\"waitingSeconds\":3}", report},
         0},
        {{"--storage-guard-reply-loss-check"},
         "progress,progress,conflict",
         {"{\"check\":\"check_1\",\"passed\":true}", "{\"check\":\"check_2\",\"passed\":true}",
          "{\"error\":\"conflict\"}"},
         1},
        {{"--storage-guard-concurrent-check"}, "other", {"{\"error\":\"unexpected_error\"}"}, 1},
        {{"--storage-guard-security-checks"}, "oddProgress,timedOut", {"", "{\"error\":\"timed_out\"}"}, 1},
        {{"--storage-guard-security-checks"}, "oddReport", {""}, 0},
        {{"--storage-guard-managed-expiry-check", "/var/tmp/fixture"},
         "progress,report",
         {"{\"check\":\"check_1\",\"passed\":true}", report},
         0},
    };
    for (const auto& row : rows) {
        const ChildRun run =
            runChild(TESSARINE_MOUNT_SCRIPTED_EXE, row.arguments, scriptedGuard(folder_, {{"RUNNER", row.runner}}));
        std::vector<std::string> lines;
        std::stringstream text(run.standardOutput);
        // An empty line in the middle is kept as an entry, while the break after the last line
        // adds none, so the number of entries is the number of lines printed.
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        // Has to stop the test on a mismatch, since the loop below uses one index for both lists.
        ASSERT_EQ(lines.size(), row.lines.size()) << row.runner << ": " << run.standardOutput;
        for (size_t i = 0; i < lines.size(); ++i) {
            // Each string begins with the empty string, so the prefix test would accept whatever
            // was printed here; the empty line needs an exact comparison.
            if (row.lines[i].empty()) {
                EXPECT_EQ(lines[i], "") << row.runner;
            } else {
                EXPECT_EQ(lines[i].rfind(row.lines[i], 0), 0u) << row.runner << ": " << lines[i];
            }
        }
        EXPECT_EQ(run.status, row.status) << row.runner;
    }
    const std::string calls = testing::readText(folder_ + "/report");
    EXPECT_NE(calls.find("{\"call\":\"additionalRunner\",\"concurrent\":false}"), std::string::npos) << calls;
    EXPECT_NE(calls.find("{\"call\":\"additionalRunner\",\"concurrent\":true}"), std::string::npos) << calls;
    EXPECT_NE(calls.find("\"expiry\":true,\"folder\":\"/var/tmp/fixture\""), std::string::npos) << calls;
}

// The managed runs flush each progress line: a pipe's reader has it before
// the runner goes on (the runner waits for a byte after each line).
TEST_F(ProtectionCommandRuns, ManagedProgressReachesAPipeLineByLine) {
    // The child reads from the first pipe and writes to the second; index 0 is the reading end of
    // each.
    int input[2], output[2];
    // Close-on-exec keeps the child from inheriting the original descriptors, among them the
    // writing end of its own input, which would hide the end of that input from it. The copies
    // made for descriptors 0 and 1 do not carry the flag and stay open.
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    ChildOptions options = scriptedGuard(folder_, {{"RUNNER", "progress,wait,progress,wait,report"}});
    auto environment = testing::childEnvironment(options);
    // Holds pointers into the strings of the environment list, so that list must stay alive and
    // unchanged until the child is spawned. The closing null marks its end.
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string exe = TESSARINE_MOUNT_SCRIPTED_EXE, option = "--storage-guard-managed-security-checks",
                folder = "/var/tmp/fixture";
    char* argv[] = {exe.data(), option.data(), folder.data(), nullptr};
    pid_t child = 0;
    // The call returns an error number instead of setting errno, so 0 is the only success.
    ASSERT_EQ(posix_spawn(&child, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
    // With the child running, its ends of the pipes are closed on this side. A writing end of the
    // output left open here would keep the reads below from ever seeing the end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);

    std::string received;
    // Returns one line without its break and keeps what follows for the next call: after "a\nb"
    // arrives it returns "a" and leaves "b". The two marker texts differ from the expected lines,
    // so a timeout or a closed pipe fails the comparison.
    auto readLine = [&]() -> std::string {
        for (;;) {
            // Looked for before polling, because a line that has already been received would not
            // make the pipe readable again.
            if (auto end = received.find('\n'); end != std::string::npos) {
                std::string line = received.substr(0, end);
                received.erase(0, end + 1);
                return line;
            }
            // A bound against hanging, not a measure: a held-back line never comes.
            pollfd fd{output[0], POLLIN, 0};
            if (::poll(&fd, 1, 60'000) <= 0) return "<nothing>";
            char buffer[512];
            const ssize_t got = ::read(output[0], buffer, sizeof buffer);
            if (got <= 0) return "<end>";
            received.append(buffer, size_t(got));
        }
    };
    EXPECT_EQ(readLine(), "{\"check\":\"check_1\",\"passed\":true}");
    // Sent only after the first line has been read. If the child held that line in a buffer, it
    // would wait for this byte while the test waited for the line, and the poll would run out.
    ASSERT_EQ(::write(input[1], "g", 1), 1);
    EXPECT_EQ(readLine(), "{\"check\":\"check_2\",\"passed\":true}");
    ASSERT_EQ(::write(input[1], "g", 1), 1);
    EXPECT_EQ(readLine().rfind("{\"passedChecks\":", 0), 0u);
    ::close(input[1]);
    ::close(output[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Both parts are needed: the exit status has a meaning only if the child ended by itself and
    // not by a signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tessarine
