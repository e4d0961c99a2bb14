#pragma once

// Runs one test of this very binary as another uid (a bare number: no user
// is created), for what a client that is not root sees.

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/guard/control/running_guard.h"

namespace tessarine::guard_testing {

// An unprivileged uid without a passwd entry on most machines.
inline constexpr uid_t kUnprivilegedUid = 65534;

struct OtherUserRun {
    bool passed = false;
    std::string output;
    // The exit status; -1 when it did not exit by itself.
    int status = -1;
};

// Runs test `name` of this binary as `uid` (and as its gid) with `variables`
// added to the environment; GoogleTest's own variables are left out so that
// it runs whatever shard this process is.
inline OtherUserRun runOwnTestAs(uid_t uid, const std::string& name, const std::vector<std::string>& variables) {
    const std::string executable = ownExecutable();
    const std::string filter = "--gtest_filter=" + name;
    std::vector<std::string> environment;
    for (char** item = environ; *item; ++item)
        if (!std::string_view(*item).starts_with("GTEST_")) environment.emplace_back(*item);
    environment.insert(environment.end(), variables.begin(), variables.end());
    std::vector<char*> argv = {const_cast<char*>(executable.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::dup2(output[1], 1);
        ::dup2(output[1], 2);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(output[1]);
    OtherUserRun run;
    char buffer[4096];
    for (ssize_t length; (length = ::read(output[0], buffer, sizeof buffer)) > 0;)
        run.output.append(buffer, size_t(length));
    ::close(output[0]);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    if (child > 0 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.passed = run.status == 0 && run.output.find("[  PASSED  ] 1 test") != std::string::npos;
    return run;
}

// Runs this whole process on as `uid` (and as its gid, with no other group)
// while it lives; the saved ids stay 0, so that it is root again afterwards
// for the clean-up. The process stays dumpable: a changed uid would hide its
// own /proc entries from the service's checks.
class ProcessRunningAs {
public:
    explicit ProcessRunningAs(uid_t uid)
        : running_(::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, 0) == 0 && ::setresuid(uid, uid, 0) == 0) {
        ::prctl(PR_SET_DUMPABLE, 1);
    }
    ~ProcessRunningAs() {
        ::setresuid(0, 0, 0);
        ::setresgid(0, 0, 0);
    }
    ProcessRunningAs(const ProcessRunningAs&) = delete;
    ProcessRunningAs& operator=(const ProcessRunningAs&) = delete;
    bool running() const { return running_; }

private:
    bool running_;
};

}  // namespace tessarine::guard_testing
