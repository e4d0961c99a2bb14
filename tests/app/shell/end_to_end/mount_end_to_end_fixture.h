#pragma once

// tessarine-mount as a user runs it, for the end-to-end tests: a real
// protection service on a private socket, the real tessarinefs, a hand-over
// store in a runtime folder of the test, and whatever a test leaves mounted
// below its mount root detached when it ends.

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/app/shell/child_process.h"
#include "tests/fsextension/reader/wrapped_images.h"
#include "tests/guard/control/running_guard.h"
#include "tests/support/eventually.h"
#include "tests/support/loop_mount.h"
#include "tests/support/process_files.h"

namespace tessarine {

inline std::vector<std::string> fuseMountsBelow(const std::string& root) {
    std::vector<std::string> points;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, source, point;
        fields >> id >> parent >> device >> source >> point;
        if (point.rfind(root + "/", 0) == 0 && line.find(" - fuse.tessarine ") != std::string::npos)
            points.push_back(point);
    }
    return points;
}

// The running tessarinefs hosts (by their executable) whose command line
// names `storage`.
inline std::vector<pid_t> hostsOf(const std::string& storage) {
    std::error_code ignored;
    const auto host = std::filesystem::canonical(TESSARINEFS_PATH, ignored);
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        const std::string folder = "/proc/" + std::string(entry->d_name);
        if (std::filesystem::read_symlink(folder + "/exe", ignored) != host) continue;
        std::string line = testing::processFileText(folder + "/cmdline");
        for (char& c : line)
            if (c == '\0') c = ' ';
        if (line.find(" " + storage + " ") != std::string::npos) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

// The hand-over store of the test's own runtime folder, as the command line
// and its hosts find it through XDG_RUNTIME_DIR: each item as "service/account".
class PrivateStore {
public:
    PrivateStore() {
        char pattern[] = "/dev/shm/tessarine-e2e-XXXXXX";
        if (::mkdtemp(pattern)) runtime_ = pattern;
    }
    ~PrivateStore() {
        std::error_code ignored;
        if (!runtime_.empty()) std::filesystem::remove_all(runtime_, ignored);
    }
    PrivateStore(const PrivateStore&) = delete;
    PrivateStore& operator=(const PrivateStore&) = delete;
    const std::string& runtime() const { return runtime_; }
    // Every item left, whatever its service.
    std::vector<std::string> items() const {
        std::vector<std::string> found;
        std::error_code ignored;
        for (const auto& item : std::filesystem::recursive_directory_iterator(directory(), ignored))
            if (item.is_regular_file(ignored)) found.push_back(item.path().lexically_relative(directory()).string());
        return found;
    }

private:
    std::string directory() const { return runtime_ + "/tessarine/keychain"; }
    std::string runtime_;
};

inline std::string joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const auto& text : texts) all += text + "\n";
    return all;
}

// Whatever a test left mounted below its mount root is detached when it ends.
struct MountsBelow {
    explicit MountsBelow(std::string root) : root(std::move(root)) {}
    ~MountsBelow() {
        for (const auto& point : fuseMountsBelow(root)) ::umount2(point.c_str(), MNT_DETACH);
    }
    std::string root;
};

class MountEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the protection service runs as root";
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
        ASSERT_FALSE(store.runtime().empty());
        guard = std::make_unique<guard_testing::RunningGuard>(guardClient());
        ASSERT_TRUE(guard->ready());
        std::filesystem::create_directories(guard->file("storages"));
        mounts = std::make_unique<MountsBelow>(guard->file("mnt"));
    }
    void TearDown() override {
        mounts.reset();
        guard.reset();
    }

    // The executable the protection service takes requests from.
    virtual std::string guardClient() const { return TESSARINE_MOUNT_EXE; }

    testing::ChildRun command(const std::vector<std::string>& arguments, const std::string& password = "pw") const {
        return testing::runChild(TESSARINE_MOUNT_EXE, arguments, childOptions(password));
    }
    // The environment of a process of the test's mounts: the service, the
    // mount root, the hosts and the store of the test.
    testing::ChildOptions childOptions(const std::string& password = "pw") const {
        testing::ChildOptions options;
        options.environment = {{"TVM_PASSWORD", password},
                               {"TESSARINE_GUARD_SOCKET", guard->socket()},
                               {"TESSARINE_GUARD_EXE", std::string(TESSARINE_GUARD_BINARY)},
                               {"TESSARINE_MOUNT_ROOT", guard->file("mnt")},
                               {"TESSARINE_FS_EXE", std::string(TESSARINEFS_PATH)}};
        options.environment["XDG_RUNTIME_DIR"] = store.runtime();
        // Session records of native mounts stay in the test's folder.
        options.environment["XDG_DATA_HOME"] = guard->file("data");
        options.environment["TESSARINE_KEYCHAIN_DIR"] = std::nullopt;
        return options;
    }
    // After an eject or a failed mount: no mount, no host of `path` and no
    // mount folder left below the mount root.
    void expectNothingLeftOf(const std::string& path) const {
        EXPECT_TRUE(fuseMountsBelow(guard->file("mnt")).empty());
        // The unmount returns once the host let go of its lock; its exit follows.
        EXPECT_TRUE(testing::eventually([&] { return hostsOf(path).empty(); }))
            << "a tessarinefs host of " << path << " is still running";
        std::error_code ignored;
        EXPECT_TRUE(std::filesystem::is_empty(guard->file("mnt"), ignored)) << "a mount folder is left";
    }
    // The mount point "--mount" printed; empty on a failure. `process` gets
    // the command's process id; `keys` are further options of the mount.
    std::string mount(const std::string& storage, const testing::ChildOptions& options, pid_t* process = nullptr,
                      const std::vector<std::string>& keys = {}) {
        std::vector<std::string> arguments{"--mount", storage};
        arguments.insert(arguments.end(), keys.begin(), keys.end());
        const testing::ChildRun run = testing::runChild(TESSARINE_MOUNT_EXE, arguments, options);
        if (process) *process = run.pid;
        const std::string marker = "mounted at ";
        const auto at = run.standardOutput.rfind(marker);
        EXPECT_EQ(run.status, 0) << run.standardOutput << run.standardError;
        if (run.status != 0 || at == std::string::npos) return std::string();
        std::string point = run.standardOutput.substr(at + marker.size());
        while (!point.empty() && point.back() == '\n') point.pop_back();
        return point;
    }
    std::string mount(const std::string& storage) { return mount(storage, childOptions()); }
    std::string storage(const std::string& name) const { return guard->file("storages/" + name); }
    static bool mounted(const std::string& point) {
        const auto all = fuseMountsBelow(std::filesystem::path(point).parent_path().string());
        return std::find(all.begin(), all.end(), point) != all.end();
    }

    PrivateStore store;
    std::unique_ptr<guard_testing::RunningGuard> guard;
    std::unique_ptr<MountsBelow> mounts;
    fsextension_test::WorkFolder work;
};

}  // namespace tessarine
