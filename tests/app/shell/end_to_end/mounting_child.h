#pragma once

// The orphan mount child for the end-to-end tests: a process that mounts a
// storage through the shared volume manager and stays until it is killed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/app/shell/child_process.h"

namespace tessarine::testing {

// The mounting process: started with a pipe on its standard output, killed
// by its pid at the end if it still runs.
class MountingChild {
public:
    MountingChild(const std::string& storage, const ChildOptions& options) {
        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        std::vector<std::string> environment = childEnvironment(options);
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string executable = ORPHAN_MOUNT_CHILD_EXE, argument = storage;
        char* argv[] = {executable.data(), argument.data(), nullptr};
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        output_ = output[0];
    }
    ~MountingChild() {
        kill();
        if (output_ >= 0) ::close(output_);
    }
    MountingChild(const MountingChild&) = delete;
    MountingChild& operator=(const MountingChild&) = delete;

    // The mount point of "mounted at <point>", waiting up to two minutes; empty
    // when the child ended or failed first.
    std::string mountPoint() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        const std::string marker = "mounted at ";
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            if (auto at = text_.find(marker); at != std::string::npos) {
                if (auto end = text_.find('\n', at); end != std::string::npos)
                    return text_.substr(at + marker.size(), end - at - marker.size());
            }
            pollfd ready{output_, POLLIN, 0};
            if (::poll(&ready, 1, 200) <= 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(output_, buffer, sizeof buffer);
            if (got <= 0) break;
            text_.append(buffer, static_cast<size_t>(got));
        }
        return {};
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    const std::string& output() const { return text_; }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string text_;
};

}  // namespace tessarine::testing
