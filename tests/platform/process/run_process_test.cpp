#include "platform/process/run_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace tessarine {
namespace {

using namespace std::chrono_literals;

ProcessResult shell(const std::string& script, std::optional<std::chrono::duration<double>> timeout = std::nullopt) {
    return runProcess("/bin/sh", {"-c", script}, timeout);
}

std::vector<pid_t> pidsIn(const std::string& text) {
    std::vector<pid_t> pids;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) pids.push_back(std::stoi(line));
    }
    return pids;
}

// True once `pid` is neither running nor a zombie waiting for its parent.
bool processGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

TEST(RunProcess, ChildrenOfTheShell) {
    struct Case {
        const char* script;
        int32_t status;
        std::string output;
    };
    const Case cases[] = {
        {"printf ' out\\n'; printf 'err\\n' >&2; printf 'out again\\n\\n'; exit 3", 3, "out\nerr\nout again"},
        {"exit 0", 0, ""},
        {"printf '\\n\\n  \\n'", 0, ""},
        {"echo failed >&2; exit 1", 1, "failed"},
        {"printf 'a\\377b\\342\\202'", 0,
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
        // Unicode blanks (EM SPACE, NO-BREAK SPACE, NEXT LINE) are trimmed as well.
        {"printf '\\342\\200\\203 \\302\\205x y\\302\\240\\n'", 0, "x y"},
        // Standard input is /dev/null: cat ends at once.
        {"cat; echo done", 0, "done"},
        {"kill -KILL $$", 9, ""},
    };
    for (const auto& c : cases) {
        ProcessResult result = shell(c.script);
        EXPECT_EQ(result.status, c.status) << c.script;
        EXPECT_EQ(result.output, c.output) << c.script;
    }
}

TEST(RunProcess, ArgumentsPassUnchangedAndNothingElse) {
    ProcessResult result = runProcess("/bin/sh", {"-c", "printf '%s|' \"$0\" \"$@\"", "zero", "a b", "", "$HOME;*"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "zero|a b||$HOME;*|");
}

TEST(RunProcess, ChildLeadsItsOwnGroupWithOnlyTheStandardDescriptors) {
    // A descriptor the runner does not own, and that is not close-on-exec.
    int stray = open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    ProcessResult result = shell("echo $$; cut -d' ' -f5 /proc/$$/stat; ls /proc/$$/fd");
    close(stray);
    ASSERT_EQ(result.status, 0) << result.output;
    std::istringstream lines(result.output);
    std::string pid, group, fd;
    std::getline(lines, pid);
    std::getline(lines, group);
    EXPECT_EQ(pid, group);
    std::set<std::string> fds;
    while (std::getline(lines, fd)) fds.insert(fd);
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << result.output;
}

TEST(RunProcess, LaunchFailures) {
    ProcessResult missing = runProcess("/nonexistent", {});
    EXPECT_EQ(missing.status, ProcessResult::kLaunchFailed);
    EXPECT_EQ(missing.output, "cannot launch /nonexistent: No such file or directory");
    ProcessResult notExecutable = runProcess("/etc/hostname", {});
    EXPECT_EQ(notExecutable.status, ProcessResult::kLaunchFailed);
    EXPECT_EQ(notExecutable.output.rfind("cannot launch /etc/hostname: ", 0), 0u) << notExecutable.output;
}

// The time-out: SIGTERM to the group, SIGKILL 2 s later for a child that
// ignores it, and nothing of the group left behind.
TEST(RunProcess, TimeOutStopsTheWholeGroup) {
    // Orphaned grandchildren come to this process, which reaps them: then
    // kill -0 tells whether they are gone, whatever reaps orphans here.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const char* scripts[] = {
        // Both ignore SIGTERM; the grandchild holds the pipe.
        "echo $$; trap '' TERM; sleep 30 & echo $!; wait",
        // The child ends at SIGTERM; its grandchild ignores it and let go of the pipe.
        "echo $$; (trap '' TERM; exec sleep 30) >/dev/null 2>&1 & echo $!; sleep 30",
    };
    for (const char* script : scripts) {
        ProcessResult result = shell(script, 1s);
        EXPECT_EQ(result.status, ProcessResult::kTimedOut) << script;
        std::vector<pid_t> pids = pidsIn(result.output);
        ASSERT_EQ(pids.size(), 2u) << result.output;
        EXPECT_EQ(result.output, std::to_string(pids[0]) + "\n" + std::to_string(pids[1]) + "\n(sh timed out)");
        for (int i = 0; i < 500 && !processGone(pids[1]); ++i) {
            waitpid(pids[1], nullptr, WNOHANG);
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(processGone(pids[0])) << script;
        EXPECT_TRUE(processGone(pids[1])) << script;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(RunProcess, TimeOutTexts) {
    struct Case {
        const char* script;
        std::string output;
    };
    const Case cases[] = {
        {"sleep 30", "sh timed out"},
        {"echo started; sleep 30", "started\n(sh timed out)"},
        // A child that closed its output still meets its deadline.
        {"exec >/dev/null 2>&1; sleep 30", "sh timed out"},
    };
    for (const auto& c : cases) {
        ProcessResult result = shell(c.script, 1s);
        EXPECT_EQ(result.status, ProcessResult::kTimedOut) << c.script;
        EXPECT_EQ(result.output, c.output) << c.script;
    }
    ProcessResult quick = shell("exit 4", 30s);
    EXPECT_EQ(quick.status, 4);
}

TEST(RunProcess, GrandchildHoldingThePipeDoesNotHoldTheCall) {
    ProcessResult result = shell("echo before; sleep 60 & echo $!");
    EXPECT_EQ(result.status, 0);
    std::vector<pid_t> pids = pidsIn(result.output);
    ASSERT_EQ(pids.size(), 1u) << result.output;
    EXPECT_EQ(result.output, "before\n" + std::to_string(pids[0]));
    // The call came back while the grandchild still runs with the pipe open.
    EXPECT_EQ(kill(pids[0], 0), 0);
    kill(pids[0], SIGKILL);
}

TEST(RunProcess, LargeOutputDoesNotDeadlock) {
    ProcessResult result = shell("head -c 10485760 /dev/zero | tr '\\000' a; echo end >&2");
    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(result.output.size(), 10485760u + 3);
    EXPECT_EQ(result.output.find_first_not_of('a'), 10485760u);
}

TEST(RunProcess, KeepingTheTailHoldsOnlyTheLastBytes) {
    // Lines end in a blank, so that a cut front would lose it to a trim.
    const std::string script = "i=0; while [ $i -lt 3 ]; do seq -f ' %g' 1 100000; i=$((i+1)); done; echo '  '";
    const std::string whole = shell(script).output;
    ASSERT_GT(whole.size(), 1500000u);
    ProcessResult kept = runProcessKeepingTail("/bin/sh", {"-c", script}, 30s, 100000);
    EXPECT_EQ(kept.status, 0);
    EXPECT_TRUE(kept.output == whole.substr(whole.size() - 100000 + 4)) << kept.output.substr(0, 40);
    // What fits is trimmed as runProcess trims it; a time-out keeps its note.
    EXPECT_EQ(runProcessKeepingTail("/bin/sh", {"-c", "echo '  short  '"}, 30s, 100000).output, "short");
    ProcessResult late = runProcessKeepingTail("/bin/sh", {"-c", "seq 1 5; exec sleep 30"}, 0.2s, 4);
    EXPECT_EQ(late.status, ProcessResult::kTimedOut);
    EXPECT_EQ(late.output, "4\n5\n(sh timed out)");
}

TEST(RunProcess, ChildKilledFromOutsideReportsTheSignal) {
    auto dir = std::filesystem::temp_directory_path() / ("run_process_kill." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto pidFile = (dir / "pid").string();
    ProcessResult result;
    std::thread runner([&] {
        result = shell("echo $$ > '" + pidFile + ".new'; mv '" + pidFile + ".new' '" + pidFile + "'; exec sleep 30");
    });
    pid_t pid = 0;
    for (int i = 0; i < 1000 && pid == 0; ++i) {
        std::ifstream in(pidFile);
        if (!(in >> pid)) {
            pid = 0;
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    runner.join();
    std::filesystem::remove_all(dir);
    EXPECT_EQ(result.status, 9);
    EXPECT_FALSE(result.exited);
    EXPECT_EQ(result.output, "");
}

TEST(RunProcess, StandardErrorToItsOwnFileAppends) {
    char path[] = "/tmp/run_process_stderr.XXXXXX";
    int log = mkstemp(path);
    ASSERT_GE(log, 0);
    ASSERT_EQ(write(log, "earlier\n", 8), 8);
    ASSERT_EQ(fcntl(log, F_SETFL, O_APPEND), 0);
    ProcessResult first = runProcess("/bin/sh", {"-c", "echo out; echo err >&2; exit 4"}, std::nullopt, log);
    ProcessResult second = runProcess("/bin/sh", {"-c", "echo again >&2"}, std::nullopt, log);
    close(log);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    EXPECT_EQ(first.status, 4);
    EXPECT_TRUE(first.exited);
    EXPECT_EQ(first.output, "out");
    EXPECT_EQ(second.output, "");
    EXPECT_EQ(text, "earlier\nerr\nagain\n");
}

TEST(RunProcess, TrimsUnicodeWhitespace) {
    EXPECT_EQ(trimUnicodeWhitespace("\u3000\u2029 a \u00A0b\u2028\r\n"), "a \u00A0b");
    EXPECT_EQ(trimUnicodeWhitespace(" \t "), "");
    EXPECT_EQ(trimUnicodeWhitespace("\u200B"), "\u200B");  // ZERO WIDTH SPACE is no white space
}

}  // namespace
}  // namespace tessarine
