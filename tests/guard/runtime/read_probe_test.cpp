/*
 * Tests both sides of the read probe: what it reports when run as an unprivileged user, and how
 * the caller ends one that hangs. The first part forks and collects output through a pipe; the
 * second starts a shell script in the probe's place and checks its time limit, its environment and
 * its stop token.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "guard/runtime/read_probe.h"
#include "tests/support/interface_support.h"

namespace tessarine {
namespace {

// Runs the probe's own side in a child, as an unprivileged user; answers its
// exit status and what it printed.
std::pair<int, std::string> probeInChild(const std::string& path) {
    int output[2];
    if (::pipe(output) != 0) return {-1, {}};
    const pid_t child = ::fork();
    // The child leaves through _exit, so it never returns into the test runner nor runs exit
    // handlers inherited from the parent.
    if (child == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::_exit(runReadProbe({65534, 65534, {}}, path));
    }
    ::close(output[1]);
    // The parent has closed its own write end by now; otherwise read would never see the end of
    // the output. Reading comes before waitpid so that a full pipe cannot block the child for
    // good.
    std::string text;
    char buffer[256];
    ssize_t length = 0;
    while ((length = ::read(output[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(length));
    ::close(output[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal has no exit status and is reported as -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(StorageGuardReadProbe, ReportsTheOpenedNodeAndWhetherTheUserMayWriteIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on another user";
    testing::TemporaryFolder folder;
    // The other user needs search permission on the folder, or even the 0644 file would be out of
    // reach.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    struct Row {
        const char* name;
        mode_t mode;
        int status;
        const char* writable;
    };
    // Root owns the files, so the last octal digit decides: 4 reads only, 6 also writes, 0 fails
    // with status 1 and no output.
    for (const Row& row :
         {Row{"readable.tvc", 0644, 0, "0"}, Row{"writable.tvc", 0666, 0, "1"}, Row{"private.tvc", 0600, 1, nullptr}}) {
        std::ofstream(folder.file(row.name)) << "storage";
        // Set explicitly because the umask may have cleared bits at creation.
        ASSERT_EQ(::chmod(folder.file(row.name).c_str(), row.mode), 0);
        struct stat status {};
        ASSERT_EQ(::stat(folder.file(row.name).c_str(), &status), 0);
        const auto [exit, text] = probeInChild(folder.file(row.name));
        EXPECT_EQ(exit, row.status) << row.name;
        // Device 5, inode 42 and no write access would read "5 42 0" and a newline.
        const std::string expected = row.writable ? std::to_string(status.st_dev) + " " +
                                                        std::to_string(status.st_ino) + " " + row.writable + "\n"
                                                  : "";
        EXPECT_EQ(text, expected) << row.name;
    }
}

TEST(StorageGuardReadProbe, AProbeThatNeverEndsIsKilledAtItsDeadline) {
    testing::TemporaryFolder folder;
    const std::string script = folder.file("hang");
    // The exec keeps the shell's process number, so the pid file names the very process that must
    // be killed.
    std::ofstream(script) << "#!/bin/sh\necho $$ > " << folder.file("pid") << "\nenv > " << folder.file("env")
                          << "\nexec sleep 60\n";
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    ::setenv("TESSARINE_TEST_SECRET", "hunter2", 1);
    const auto started = std::chrono::steady_clock::now();
    const auto answer =
        probeStorageAs(script, {::geteuid(), ::getegid(), {}}, folder.file("x.tvc"), std::chrono::milliseconds(500));
    const auto took = std::chrono::steady_clock::now() - started;
    ::unsetenv("TESSARINE_TEST_SECRET");
    EXPECT_FALSE(answer);
    EXPECT_GE(took, std::chrono::milliseconds(450));
    EXPECT_LT(took, std::chrono::seconds(5));
    pid_t pid = 0;
    // Must stop the test on failure: kill with pid 0 would address the test's own process group.
    ASSERT_TRUE(std::ifstream(folder.file("pid")) >> pid);
    // Signal 0 only asks whether the process exists. A zombie still does, so ESRCH proves it was
    // reaped too.
    EXPECT_EQ(::kill(pid, 0), -1) << "killed and reaped";
    EXPECT_EQ(errno, ESRCH);
    std::stringstream environment;
    environment << std::ifstream(folder.file("env")).rdbuf();
    EXPECT_EQ(environment.str().find("TESSARINE_TEST_SECRET"), std::string::npos)
        << "the probe gets none of the service's environment";

    // Stopping the service ends a probe at once.
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    const auto again = std::chrono::steady_clock::now();
    // Not an ASSERT, which would return before the join and destroy a running thread, ending the
    // program.
    EXPECT_FALSE(probeStorageAs(script, {::geteuid(), ::getegid(), {}}, folder.file("x.tvc"), std::chrono::seconds(30),
                                stop.get_token()));
    stopper.join();
    // Well below both the 30-second limit and the 60-second sleep, so only the stop request
    // explains the early return.
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tessarine
