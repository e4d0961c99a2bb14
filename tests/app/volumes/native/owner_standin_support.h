#pragma once

// What the tests of lifecycle owners share: a session folder of their own
// (XDG_DATA_HOME) with the stand-in owner's behaviour chosen through the
// environment it inherits, and looks at processes and files from outside.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/volumes/native/native_session_store.h"
#include "base/errors/platform_error.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/thrown_error_code.h"

extern char** environ;

namespace tessarine::testing {

inline const char* const kOwnerStandin = TESSARINE_OWNER_STANDIN_EXE;

// Blocking work the main actor may not do, on a thread of its own.
template <class Work>
auto ownerWorkOffMainActor(Work work) {
    return std::async(std::launch::async, std::move(work)).get();
}

// The processes whose parent is this one, as /proc lists them (zombies too).
inline std::set<pid_t> childProcesses() {
    std::set<pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (!proc) return children;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const size_t end = line.rfind(')');
        if (end == std::string::npos) continue;
        std::istringstream fields(line.substr(end + 1));
        std::string state;
        pid_t parent = 0;
        if (fields >> state >> parent && parent == ::getpid()) children.insert(pid);
    }
    ::closedir(proc);
    return children;
}

inline std::set<pid_t> newProcesses(const std::set<pid_t>& before) {
    std::set<pid_t> added;
    for (pid_t pid : childProcesses())
        if (!before.contains(pid)) added.insert(pid);
    return added;
}

// Waits, up to a minute, until `done` holds; answers whether it does.
template <class Condition>
bool eventually(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Whether the process ended (a zombie not yet reaped, or gone).
inline bool processEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'Z';
}

inline std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Runs a program with `arguments` (argv[0] first) and waits for it: its exit
// status, -1 when it could not start. Output goes to /dev/null.
inline int runQuietly(const std::vector<std::string>& arguments) {
    std::vector<std::string> words = arguments;
    std::vector<char*> pointers;
    for (std::string& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether another process finds the lock file's lock taken.
inline bool lockTakenForOthers(const std::string& lockPath) {
    return runQuietly({"flock", "-n", lockPath, "true"}) == 1;
}

// A session folder of the test's own (XDG_DATA_HOME), and the stand-in's
// behaviour for every owner started while it lives.
class OwnerSessionFolder {
public:
    explicit OwnerSessionFolder(const char* behaviour = "ready")
        : data_("XDG_DATA_HOME", (folder_.path() + "/data").c_str()), behaviour_("TESSARINE_OWNER_STANDIN", behaviour) {
        directory_ = ownerWorkOffMainActor([] { return nativeSessionDirectory(); });
    }

    void behave(const char* behaviour) { behaviour_.set("TESSARINE_OWNER_STANDIN", behaviour); }
    // A path outside the session folder.
    std::string scratch(const std::string& name) const { return folder_.file(name); }
    const StorageURL& directory() const { return directory_; }
    std::string file(const Uuid& request, const std::string& extension) const {
        return directory_.path() + "/" + request.text() + extension;
    }
    StorageURL recordURL(const Uuid& request) const { return StorageURL::fileURL(file(request, ".json")); }
    std::string log(const Uuid& request) const { return fileText(file(request, ".owner.log")); }
    // Waits until the owner's log holds `line`.
    bool logShows(const Uuid& request, const std::string& line) const {
        return eventually([&] { return log(request).find(line + "\n") != std::string::npos; });
    }

private:
    TemporaryFolder folder_;
    ScopedEnvironment data_;
    ScopedEnvironment behaviour_;
    StorageURL directory_ = StorageURL::fileURL("");
};

}  // namespace tessarine::testing
