#pragma once

// Unprivileged users made for a test executable and removed afterwards, the
// device FUSE needs opened to them, and their processes: the tool that plays
// a local user's client of the protection service.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/local_user.h"
#include "tests/support/loop_mount.h"
#include "tests/support/open_fuse_device.h"

extern char** environ;

namespace tessarine::guard_testing {

using testing::LocalUser;
using testing::OpenFuseDevice;

// The two users of a suite and /dev/fuse opened to them, made once for the
// suite (as root) and removed after it.
struct SuiteUsers {
    explicit SuiteUsers(const std::string& stem) : owner(stem + "a"), other(stem + "b") {}
    // Ends whatever still runs as either user.
    void stopProcesses() const {
        for (const LocalUser* user : {&owner, &other})
            testing::runProgram({"pkill", "-KILL", "-u", std::to_string(user->uid())});
    }
    OpenFuseDevice fuse;
    LocalUser owner;
    LocalUser other;
};

// A test fixture's share of the suite's users: made by the suite's set-up
// (as root only), gone at its tear-down.
class WithSuiteUsers {
protected:
    static void makeSuiteUsers(const std::string& stem) {
        if (::geteuid() != 0) return;
        users_ = std::make_unique<SuiteUsers>(stem + std::to_string(::getpid()));
        fuse_ = &users_->fuse;
        owner_ = &users_->owner;
        other_ = &users_->other;
    }
    static void dropSuiteUsers() {
        fuse_ = nullptr;
        owner_ = other_ = nullptr;
        users_.reset();
    }

    static inline std::unique_ptr<SuiteUsers> users_;
    static inline OpenFuseDevice* fuse_ = nullptr;
    static inline LocalUser* owner_ = nullptr;
    static inline LocalUser* other_ = nullptr;
};

// Detaches every mount whose mount point starts with `prefix`.
inline void unmountBelow(const std::string& prefix) {
    std::ifstream table("/proc/self/mountinfo");
    std::vector<std::string> points;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point && point.starts_with(prefix)) points.push_back(point);
    }
    for (const auto& point : points) ::umount2(point.c_str(), MNT_DETACH);
}

// One run of the peer tool as a user: lines from its output, its input
// closed to let it finish; killed and reaped whatever happens.
class PeerRun {
public:
    PeerRun(const LocalUser& user, const std::string& socket, std::vector<std::string> part)
        : PeerRun(user.uid(), user.gid(), socket, std::move(part)) {}
    // As these ids (root's, for one).
    PeerRun(uid_t uid, gid_t gid, const std::string& socket, std::vector<std::string> part) {
        std::vector<std::string> arguments = {TESSARINE_GUARD_PEER_BINARY, std::to_string(uid), std::to_string(gid),
                                              socket};
        arguments.insert(arguments.end(), part.begin(), part.end());
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0) return;
        if (::pipe2(output, O_CLOEXEC) != 0) {
            ::close(input[0]);
            ::close(input[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        std::vector<std::string> variables = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                              std::string("TESSARINE_GUARD_EXE=") + TESSARINE_GUARD_BINARY};
        std::vector<char*> envp;
        for (auto& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        input_ = input[1];
        output_ = output[0];
    }
    ~PeerRun() {
        closeInput();
        if (pid_ > 0 && !exited(5000)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) ::close(output_);
    }
    PeerRun(const PeerRun&) = delete;
    PeerRun& operator=(const PeerRun&) = delete;

    // The next line it prints, within the time; none when nothing came.
    std::optional<std::string> line(int milliseconds = 30'000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            if (const auto newline = buffered_.find('\n'); newline != std::string::npos) {
                std::string first = buffered_.substr(0, newline);
                buffered_.erase(0, newline + 1);
                return first;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            pollfd entry{output_, POLLIN, 0};
            if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) != 1) return std::nullopt;
            char chunk[512];
            const ssize_t length = ::read(output_, chunk, sizeof chunk);
            if (length <= 0) return std::nullopt;
            buffered_.append(chunk, static_cast<size_t>(length));
        }
    }
    // Lets a part that holds something finish.
    void closeInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    // Waits for the tool to end; false when it did not in time.
    bool exited(int milliseconds) {
        for (int waited = 0; pid_ > 0; waited += 10) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (waited >= milliseconds) return false;
            ::usleep(10'000);
        }
        return true;
    }
    int status() const { return status_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int status_ = -1;
    std::string buffered_;
};

}  // namespace tessarine::guard_testing
