#pragma once

// The protection service as the tests run it: a real tessarine-guard in a
// folder of its own, test mounts of storages, and small request helpers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/protection/storage_guard_client.h"
#include "guard/protocol/authorization_form.h"
#include "guard/protocol/control_records.h"
#include "guard/protocol/guard_json.h"
#include "platform/dispatch/monotonic_clock.h"
#include "platform/ipc/peer_process.h"
#include "platform/ipc/seqpacket_channel.h"
#include "tests/support/interface_support.h"
#include "tests/support/scoped_mounts.h"

extern char** environ;

namespace tessarine::guard_testing {

using tessarine::testing::TemporaryFolder;

inline std::string ownExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

inline bool flaggedImmutable(const std::string& path, bool clear) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int flags = 0;
    const bool flagged = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL);
    if (flagged && clear) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
    return flagged;
}

inline int runGuardAndWait(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = -1;
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A tessarine-guard of its own for one test, in a fresh root-owned 0755
// folder (socket in run/, state/, mounts below mnt/, its log in guard.log),
// stopped by its pid when the test ends, whatever happened.
class RunningGuard {
public:
    // `options`: further command-line options of the service; `service`: its program.
    explicit RunningGuard(const std::string& clientExecutable = ownExecutable(),
                          std::vector<std::string> environment = {}, std::vector<std::string> options = {},
                          std::string service = TESSARINE_GUARD_BINARY)
        : clientExecutable_(clientExecutable),
          environment_(std::move(environment)),
          options_(std::move(options)),
          service_(std::move(service)) {
        ::chmod(folder_.path().c_str(), 0755);
        std::filesystem::create_directories(folder_.file("mnt"));
        socket_ = folder_.file("run/control.sock");
        launch();
    }
    // Starts the service (again) on the same socket and state.
    void launch() {
        const std::string& clientExecutable = clientExecutable_;
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        posix_spawn_file_actions_addopen(&actions, 2, folder_.file("guard.log").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        std::vector<std::string> arguments = {service_, "--socket", socket_, "--state-dir", folder_.file("state"),
                                              "--client-exe", clientExecutable, "--mount-root", folder_.file("mnt"),
                                              "--log-stderr", "--ready-fd", "3",
                                              // Closed storages are looked for in the test's folder only.
                                              "--closed-storage-root", folder_.path()};
        arguments.insert(arguments.end(), options_.begin(), options_.end());
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> variables;
        for (char** item = environ; *item; ++item) variables.emplace_back(*item);
        variables.insert(variables.end(), environment_.begin(), environment_.end());
        std::vector<char*> envp;
        for (auto& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        pollfd entry{ready[0], POLLIN, 0};
        char line[8] = {};
        ready_ = ::poll(&entry, 1, 20'000) == 1 && ::read(ready[0], line, sizeof line) == 6 &&
                 std::string(line, 6) == "READY\n";
        ::close(ready[0]);
    }
    // Starts the service again with the machine-wide switch saved as
    // `enabled`, as it reads the switch when it starts.
    void relaunchWithProtection(bool enabled) {
        stop();
        std::ofstream(folder_.file("state/preferences.json"))
            << "{\"TVMProtectStorageFiles\": " << (enabled ? "true" : "false") << "}\n";
        launch();
    }
    // Stops the service, releases every flag it journaled and checks that
    // none is left in the test's folder (clearing any, so the folder goes).
    ~RunningGuard() {
        stop();
        EXPECT_EQ(runGuardAndWait({TESSARINE_GUARD_BINARY, "--state-dir", folder_.file("state"), "--release-all"}), 0);
        std::error_code ignored;
        for (const auto& item : std::filesystem::recursive_directory_iterator(folder_.path(), ignored))
            if (item.is_regular_file(ignored)) {
                EXPECT_FALSE(flaggedImmutable(item.path(), true)) << item.path() << " was left immutable";
            }
    }
    void stop(int signal = SIGTERM) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // Waits for the service to exit by itself (a crash point); false if it does not.
    bool exited(int seconds = 20) {
        for (int attempt = 0; pid_ > 0 && attempt < seconds * 50; ++attempt) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            ::usleep(20'000);
        }
        return pid_ <= 0;
    }
    std::string file(const std::string& name) const { return folder_.file(name); }
    std::string log() const {
        std::ifstream in(folder_.file("guard.log"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Waits until the service has logged `text` (at or after `from`).
    bool logs(const std::string& text, size_t from = 0) const {
        for (int attempt = 0; attempt < 500; ++attempt) {
            const std::string written = log();
            if (written.size() > from && written.find(text, from) != std::string::npos) return true;
            ::usleep(20'000);
        }
        return false;
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    // The extra environment of the next launch.
    void setEnvironment(std::vector<std::string> environment) { environment_ = std::move(environment); }
    StorageGuardClientEndpoint endpoint() const {
        StorageGuardClientEndpoint endpoint;
        endpoint.socketPath = socket_;
        endpoint.serviceExecutable = service_;
        return endpoint;
    }
    const std::string& socket() const { return socket_; }

private:
    TemporaryFolder folder_;
    std::string clientExecutable_;
    std::vector<std::string> environment_;
    std::vector<std::string> options_;
    std::string service_;
    std::string socket_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

class GuardService : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the protection service runs as root";
    }
};

// A raw connection that reads exactly what the service sends.
struct RawGuardChannel {
    explicit RawGuardChannel(const std::string& socket) {
        EXPECT_EQ(channel.connect(socket), 0);
        hello = channel.readHello(10'000);
    }
    ControlClientChannel::Wait ask(const std::string& selector, std::vector<uint8_t> data, ControlReply& reply) {
        if (!channel.send({++id, selector, std::move(data), std::nullopt, false}))
            return ControlClientChannel::Wait::ended;
        return channel.readReply(10'000, reply);
    }
    ControlClientChannel channel;
    std::optional<ControlHello> hello;
    uint64_t id = 0;
};

// Asks the service at `socket` to switch protection to `enabled`, with this
// process's form for the right; none when no reply came within the wait.
inline std::optional<StorageGuardControlReply> askSwitch(const std::string& socket, bool enabled,
                                                         int waitMilliseconds = 10'000) {
    RawGuardChannel channel(socket);
    ControlReply reply;
    if (channel.ask("issueChallengeWithReply:", {}, reply) != ControlClientChannel::Wait::reply) return std::nullopt;
    const auto challenge = decodeGuardRecord<StorageGuardChallenge>(reply.data);
    if (!challenge) return std::nullopt;
    const auto form = StorageGuardAuthorizationForm::make(kModifyProtectionRight, ::getpid(),
                                                          processStartTicks(::getpid()).value_or(0),
                                                          uint64_t(MonotonicClock::system()->now().count()), 7);
    const StorageGuardPreferenceRequest change{challenge->status.instance, challenge->status.revision, challenge->nonce,
                                               enabled};
    if (!channel.channel.send(
            {++channel.id, "changePreference:authorization:withReply:", encodeGuardRecord(change), form, false}) ||
        channel.channel.readReply(waitMilliseconds, reply) != ControlClientChannel::Wait::reply)
        return std::nullopt;
    return decodeGuardRecord<StorageGuardControlReply>(reply.data);
}

inline StorageGuardMountReply askMount(const RunningGuard& guard, const StorageGuardMountRequest& request) {
    const auto answer = exchangeWithStorageGuard(
        guard.endpoint(), {0, "updateMountedStorage:withReply:", encodeGuardRecord(request), std::nullopt, false});
    if (!std::holds_alternative<std::vector<uint8_t>>(answer)) return {};
    return decodeGuardRecord<StorageGuardMountReply>(std::get<std::vector<uint8_t>>(answer))
        .value_or(StorageGuardMountReply{});
}

using tessarine::testing::ScopedOverlay;
using tessarine::testing::ScopedRamfs;

// The test mount of one storage, unmounted and its server stopped whatever happens.
class FakeStorageMount {
public:
    // `served`: the name of the one file inside (the program's default without it).
    FakeStorageMount(const std::string& storage, const std::string& point, const std::string& served = {})
        : point_(point) {
        std::filesystem::create_directories(point);
        std::vector<std::string> arguments = {TESSARINE_FAKE_MOUNT_BINARY, storage, point};
        if (!served.empty()) arguments.push_back(served);
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        for (int attempt = 0; pid_ > 0 && attempt < 500 && !mounted(); ++attempt) ::usleep(20'000);
    }
    ~FakeStorageMount() { unmount(); }
    bool mounted() const {
        std::ifstream table("/proc/self/mountinfo");
        std::string line;
        while (std::getline(table, line))
            if (line.find(" " + point_ + " ") != std::string::npos && line.find("fuse.tessarine") != std::string::npos)
                return true;
        return false;
    }
    void unmount() {
        if (mounted()) ::umount2(point_.c_str(), MNT_DETACH);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

private:
    std::string point_;
    pid_t pid_ = -1;
};

inline std::optional<StorageGuardStatus> guardStatus(const RunningGuard& guard) {
    const auto status = fetchStorageGuardStatus(guard.endpoint());
    if (!std::holds_alternative<StorageGuardStatus>(status)) return std::nullopt;
    return std::get<StorageGuardStatus>(status);
}

// Readiness reaches the status through the control queue: poll briefly.
inline bool indexReadyBecomes(const RunningGuard& guard, bool wanted) {
    for (int attempt = 0; attempt < 250; ++attempt) {
        const auto status = guardStatus(guard);
        if (status && status->directoryIndexReady == wanted) return true;
        ::usleep(20'000);
    }
    return false;
}

}  // namespace tessarine::guard_testing
