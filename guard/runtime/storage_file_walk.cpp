/*
 * Walks whole file systems depth first with a stack of open folders instead of recursion, and
 * hands storage-named files to a callback. Each round reads one entry from the top folder: a
 * folder is opened relative to its parent's descriptor and pushed, and an exhausted one is popped,
 * which closes it. The entry count runs on across all the file systems, so a stop or a spent entry
 * limit ends the whole call.
 */
#include "guard/runtime/storage_file_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/ioprio.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "base/values/storage_names.h"

namespace tessarine {
namespace {

void lowerThisThreadsPriority() {
    // On Linux both calls take a thread id, so the process's other threads keep their priority.
    const auto thread = static_cast<id_t>(::gettid());
    ::setpriority(PRIO_PROCESS, thread, 19);
    ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, thread, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0));
}

// A folder below `parent`, or -1 where the name is no folder, a mount point
// (EXDEV) or a link.
int openFolderBelow(int parent, const char* name) {
    // Zeroed, as openat2 rejects a nonzero mode when no file is to be created.
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    return int(::syscall(SYS_openat2, parent, name, &how, sizeof how));
}

struct FolderCloser {
    void operator()(DIR* folder) const { ::closedir(folder); }
};
using OpenFolder = std::unique_ptr<DIR, FolderCloser>;

struct Level {
    OpenFolder folder;
    std::string path;
};

}  // namespace

StorageFileWalkResult walkForStorageFiles(const std::vector<ClosedStorageFileSystem>& fileSystems,
                                          const std::function<void(const std::string&)>& found, std::stop_token stop,
                                          StorageFileWalkLimits limits) {
    lowerThisThreadsPriority();
    StorageFileWalkResult result;
    for (const ClosedStorageFileSystem& fileSystem : fileSystems) {
        const int rootFd = ::open(fileSystem.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (rootFd < 0) continue;
        std::vector<Level> stack;
        // "/" becomes "", so that a file a in it is reported as "/a", not "//a".
        stack.push_back({OpenFolder(::fdopendir(rootFd)), fileSystem.mountPoint == "/" ? "" : fileSystem.mountPoint});
        // fdopendir takes over the descriptor on success alone; after a failure it is still ours
        // to close.
        if (!stack.back().folder) {
            ::close(rootFd);
            continue;
        }
        while (!stack.empty()) {
            if (stop.stop_requested() || result.entries >= limits.entries) {
                result.complete = false;
                return result;
            }
            Level& level = stack.back();
            const dirent* entry = ::readdir(level.folder.get());
            if (!entry) {
                stack.pop_back();
                continue;
            }
            ++result.entries;
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            const bool storageNamed = hasStorageExtension(name);
            if (entry->d_type == DT_REG || (entry->d_type == DT_UNKNOWN && storageNamed)) {
                if (storageNamed) {
                    ++result.found;
                    found(level.path + "/" + name);
                }
                // An entry of unknown type goes on to be tried as a folder, where O_DIRECTORY
                // turns plain files away.
                if (entry->d_type == DT_REG) continue;
            }
            if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
            // The root is level 1, so a depth of 64 allows a stack of 65; deeper folders are
            // skipped while the walk goes on elsewhere.
            if (stack.size() > limits.depth) {
                result.complete = false;
                continue;
            }
            const int below = openFolderBelow(::dirfd(level.folder.get()), name);
            if (below < 0) continue;
            OpenFolder folder(::fdopendir(below));
            if (!folder) {
                ::close(below);
                continue;
            }
            std::string path = level.path + "/" + name;
            stack.push_back({std::move(folder), std::move(path)});
        }
    }
    return result;
}

}  // namespace tessarine
