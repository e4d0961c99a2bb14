/*
 * Owns one tessarinefs child process together with its temporary folder, and offers helpers that
 * search /proc and /sys for processes and loop devices tied to a path. Construction writes the
 * records, spawns the host and blocks until the ready line or end of file arrives, so mounted() is
 * settled once the constructor returns. A positive host_ stands for a child not yet reaped;
 * eject() reaps it and resets the field, which makes later calls harmless repeats.
 */
#pragma once

// The shipped tessarinefs spawned to serve one storage read-only, as the
// application spawns it: the storage's reader file source and a one-time
// token wait in a private hand-over store. The destructor ejects whatever is
// left (unmount, then the host killed if it lingers) and removes its folder.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/keychain/hand_over_keychain_items.h"
#include "registry/hand_over_services.h"
#include "sector/tvc_key_file_capability.h"
#include "tests/fsextension/module_rig.h"
#include "tests/fsextension/mounted_storage.h"
#include "tests/support/process_files.h"

extern char** environ;

namespace fsextension_test {

class SpawnedHost {
public:
    // If the temporary folder cannot be made, nothing is spawned: root_ stays empty and mounted()
    // answers false. The password is stored as the value of the token record, and the command line
    // carries just the token's name, "tok".
    explicit SpawnedHost(const std::string& storage, const std::string& password = "pw") : storage_(storage) {
        char pattern[] = "/tmp/tessarine-spawned-XXXXXX";
        if (!mkdtemp(pattern)) return;
        root_ = pattern;
        mountPoint_ = root_ + "/mnt";
        std::filesystem::create_directories(mountPoint_);
        {
            // The block destroys this store object before the host is spawned on the same
            // directory.
            tessarine::HandOverKeychainItems items(root_ + "/keychain", root_.size());
            const std::string id = identifierOfFile(storage).text();
            items.write(tessarine::handover::kReaderFileSourceService, id,
                        tessarine::TVCKeyFileCapability::fromSelectedPath(storage).transferData());
            items.write(tessarine::handover::kMountTokenService, "tok",
                        std::vector<uint8_t>(password.begin(), password.end()));
        }
        spawnHost();
    }
    ~SpawnedHost() {
        if (host_ > 0) eject();
        std::error_code ignored;
        // The folder is left in place while something is still mounted in it, since remove_all
        // would otherwise descend into the mounted tree.
        if (!root_.empty() && !storageMountAt(mountPoint_)) std::filesystem::remove_all(root_, ignored);
    }
    // A copy would unmount, reap and delete the same host and folder a second time.
    SpawnedHost(const SpawnedHost&) = delete;
    SpawnedHost& operator=(const SpawnedHost&) = delete;

    // Tells whether the ready line reported success. It stays true after killHost() or eject().
    bool mounted() const { return mounted_; }
    const std::string& readyLine() const { return readyLine_; }
    const std::string& mountPoint() const { return mountPoint_; }
    pid_t host() const { return host_; }

    // The host's resident memory now; 0 once it is gone.
    uint64_t hostResidentBytes() const {
        std::istringstream status(tessarine::testing::processFileText("/proc/" + std::to_string(host_) + "/status"));
        std::string line;
        // The kernel gives this value in kB: from "VmRSS:  2048 kB" stoull skips the blanks, stops
        // after 2048, and the result is 2097152 bytes. A process that has ended but is not yet
        // reaped has no such line, which gives 0.
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
        return 0;
    }
    // Ends the host at once: the requests waiting on it fail, so whatever
    // is stuck in one goes on.
    void killHost() {
        // The guard matters because kill with -1 would signal every process the caller may signal.
        // The host is not reaped here, so host_ stays set and eject() still has to unmount and
        // collect it.
        if (host_ > 0) kill(host_, SIGKILL);
    }
    // Unmounts and waits for the host to exit; its exit status, -1 when it
    // had to be killed.
    int eject() {
        // A repeated call returns the status stored by the first one.
        if (host_ <= 0) return status_;
        if (umount2(mountPoint_.c_str(), 0) != 0) umount2(mountPoint_.c_str(), MNT_DETACH);
        int status = 0;
        pid_t done = 0;
        // waitpid with WNOHANG answers 0 while the host runs, so this polls 3000 times at 10 ms,
        // about 30 seconds, before the host is killed.
        for (int i = 0; i < 3000 && (done = waitpid(host_, &status, WNOHANG)) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done == 0) {
            kill(host_, SIGKILL);
            waitpid(host_, &status, 0);
            status_ = -1;
        } else {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // Once reaped, the pid may be given to another process, so it must not be signalled or
        // waited for again.
        host_ = -1;
        return status_;
    }
    // What the host wrote to its standard error.
    std::string hostLog() const { return tessarine::testing::processFileText(root_ + "/host.log"); }

private:
    void spawnHost() {
        std::vector<std::string> argv = {TESSARINEFS_PATH, "mount",     "-r",         "-o", "token=tok",
                                         storage_,         mountPoint_, "--ready-fd", "3"};
        std::vector<std::string> environment = {"TESSARINE_KEYCHAIN_DIR=" + root_ + "/keychain",
                                                "TESSARINEFS_FILE_LOG=0"};
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("TESSARINE_KEYCHAIN_DIR=", 0) != 0) environment.push_back(*e);
        std::vector<char*> args, env;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : environment) env.push_back(e.data());
        env.push_back(nullptr);
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        // The log is optional: if it cannot be opened, the host keeps the standard error it
        // inherits.
        const int log = ::open((root_ + "/host.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        if (log >= 0) posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        if (log >= 0) ::close(log);
        if (spawned == 0) {
            host_ = pid;
            // The loop ends at the newline or at end of file. The second case relies on the
            // parent's write end having been closed above; otherwise a host that died silently
            // would block the constructor.
            char c;
            while (::read(ready[0], &c, 1) == 1 && c != '\n') readyLine_ += c;
            mounted_ = readyLine_.find("\"ok\":true") != std::string::npos;
        }
        ::close(ready[0]);
        // A host that did not report success is reaped at once. Its exit status stays in status_
        // and its message in readyLine_, so a positive host_ after construction implies a mount
        // that came up.
        if (host_ > 0 && !mounted_) eject();
    }

    std::string storage_, root_, mountPoint_, readyLine_;
    pid_t host_ = -1;
    int status_ = -1;
    bool mounted_ = false;
};

// Processes whose command line names `text` (such as a mount point).
inline std::vector<pid_t> processesNaming(const std::string& text) {
    std::vector<pid_t> found;
    for (auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Process folders have purely numeric names; entries such as "self" or "meminfo" are
        // skipped, which also keeps stol from throwing.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string command = tessarine::testing::processFileText(entry.path().string() + "/cmdline");
        if (command.find(text) != std::string::npos) found.push_back(pid_t(std::stol(name)));
    }
    return found;
}

// Loop devices whose backing file is `file`.
inline std::vector<std::string> loopDevicesBacking(const std::string& file) {
    std::vector<std::string> found;
    std::error_code error;
    // The kernel shows the resolved path of the backing file, so symbolic links in the given path
    // are resolved before comparing.
    const std::string wanted = std::filesystem::weakly_canonical(file, error).string();
    for (auto& entry : std::filesystem::directory_iterator("/sys/block", error)) {
        const std::string device = entry.path().filename();
        if (device.rfind("loop", 0) != 0) continue;
        std::ifstream backing(entry.path() / "loop/backing_file");
        std::string shown;
        // A loop device without a backing file has nothing to read here and is passed over. The
        // prefix comparison still matches when the kernel appends " (deleted)" to the path of an
        // unlinked file.
        if (std::getline(backing, shown) && shown.rfind(wanted, 0) == 0) found.push_back("/dev/" + device);
    }
    return found;
}

}  // namespace fsextension_test
