#pragma once

// A find-like walk of a mounted tree that records what each listing held and
// what each entry's lstat answered, and does not enter a directory whose
// number one of its ancestors has (find's "file system loop"). A stop flag
// ends it between entries; a bounded run stops it and the host serving it.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/fsextension/reader/spawned_host.h"

namespace fsextension_test {

struct WalkedEntry {
    bool directory = false;
    ino_t number = 0;
    int error = 0;  // errno of its lstat, or of opening it as a directory
};

struct TreeWalk {
    std::map<std::string, WalkedEntry> entries;             // by path below the root ("a/b")
    std::map<std::string, std::set<std::string>> listings;  // names each directory listed ("" the root)
    std::set<std::string> loops;                            // directories not entered: an ancestor's number
    std::set<std::string> tooDeep;                          // directories past PATH_MAX
    bool stopped = false;
};

namespace walk_detail {

inline void walkDirectory(const std::string& root, const std::string& relative, std::vector<ino_t>& ancestors,
                          const std::atomic<bool>& stop, TreeWalk& walk) {
    const std::string full = relative.empty() ? root : root + "/" + relative;
    if (full.size() > PATH_MAX - NAME_MAX - 2) {
        walk.tooDeep.insert(relative);
        return;
    }
    const int fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* directory = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!directory) {
        walk.entries[relative].error = errno;
        if (fd >= 0) ::close(fd);
        return;
    }
    std::vector<std::string> names;
    auto& listing = walk.listings[relative];
    errno = 0;
    while (dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name), listing.insert(name);
    }
    if (errno != 0) walk.entries[relative].error = errno;
    for (const auto& name : names) {
        if (stop) {
            walk.stopped = true;
            break;
        }
        const std::string path = relative.empty() ? name : relative + "/" + name;
        struct stat st {};
        WalkedEntry& walked = walk.entries[path];
        if (fstatat(dirfd(directory), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            walked.error = errno;
            continue;
        }
        walked.number = st.st_ino;
        walked.directory = S_ISDIR(st.st_mode);
        if (!walked.directory) continue;
        if (std::find(ancestors.begin(), ancestors.end(), st.st_ino) != ancestors.end()) {
            walk.loops.insert(path);
            continue;
        }
        ancestors.push_back(st.st_ino);
        walkDirectory(root, path, ancestors, stop, walk);
        ancestors.pop_back();
    }
    closedir(directory);
}

}  // namespace walk_detail

inline TreeWalk walkTree(const std::string& root, const std::atomic<bool>& stop) {
    TreeWalk walk;
    struct stat st {};
    std::vector<ino_t> ancestors;
    if (lstat(root.c_str(), &st) == 0) ancestors.push_back(st.st_ino);
    walk_detail::walkDirectory(root, "", ancestors, stop, walk);
    return walk;
}

// How a bounded run went: whether it ended within its bound, and the most
// resident memory the host had while it ran.
struct BoundedRun {
    bool withinBound = false;
    uint64_t peakHostResident = 0;
};

// Runs `job` on a thread of its own, sampling the host's resident memory.
// Past `bound` the job is told to stop and the host is killed, so that a
// request the job waits on fails instead of hanging the test.
inline BoundedRun runBounded(SpawnedHost& mount, std::chrono::seconds bound, std::atomic<bool>& stop,
                             const std::function<void()>& job) {
    BoundedRun run;
    auto done = std::async(std::launch::async, job);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        run.peakHostResident = std::max(run.peakHostResident, mount.hostResidentBytes());
        if (done.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
            run.withinBound = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            stop = true;
            mount.killHost();
            break;
        }
    }
    done.get();
    return run;
}

}  // namespace fsextension_test
