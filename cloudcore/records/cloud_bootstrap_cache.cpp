/*
 * Opens the block folder as a vetted descriptor and deletes blocks relative to it, so a folder
 * renamed or replaced midway cannot redirect the work. Opening goes through openFolder, and
 * CloudBootstrapCacheFolder then owns the descriptor together with its path. The locked operations
 * run through underLock, which opens an existing folder, waits for "cache.lock", does the work and
 * unlocks; they answer 0 when either step fails. The two functions that take a folder path open it
 * themselves, take no lock and do not check its owner. Both kinds of pruning end in pruneIn.
 */
#include "cloudcore/records/cloud_bootstrap_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>

#include "cloudcore/records/cloud_cache_folders.h"
#include "engine/interface/policy/storage_url.h"
#include "platform/files/path_names.h"

namespace tessarine {
namespace {

constexpr std::string_view kTemporaryPrefix = "temporary-";
// Backup tools recognise the tag by its first line, so that line has to stay byte for byte.
constexpr std::string_view kCacheDirectoryTag =
    "Signature: 8a477f597d28d172789f06886806bc55\n"
    "# The cloud bootstrap block cache of Tessarine Mount: kept out of backups.\n";
// How deep a temporary folder is walked when it is removed.
constexpr int kTemporaryDepth = 64;

// A visible name whose extension (after its last dot) is exactly "block".
bool isBlockName(std::string_view name) {
    // "a.block" has its dot at 1 and the rest from 2 is "block", so it counts; "a.block.tmp" does
    // not. The npos test matters for a plain "block": npos + 1 wraps to 0, and the whole name
    // would otherwise match.
    const size_t dot = name.rfind('.');
    return !name.empty() && name[0] != '.' && dot != std::string_view::npos && name.substr(dot + 1) == "block";
}

// The names of the folder's entries ("." and ".." aside), hidden ones only when asked.
std::vector<std::string> entryNames(int folderFd, bool hidden) {
    std::vector<std::string> names;
    // closedir also closes the descriptor given to fdopendir, so a duplicate is listed and the
    // caller's folderFd stays open. When fdopendir fails it has not taken the duplicate, which is
    // then closed by hand.
    const int listing = ::dup(folderFd);
    DIR* directory = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!directory) {
        if (listing >= 0) ::close(listing);
        return names;
    }
    // A duplicate shares the offset of an earlier listing.
    ::rewinddir(directory);
    // A null answer means the end or a read error alike, so a failed listing yields the names read
    // so far.
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!hidden && name[0] == '.') continue;
        names.emplace_back(name);
    }
    ::closedir(directory);
    return names;
}

std::vector<std::string> blockNames(int folderFd) {
    std::vector<std::string> blocks;
    for (std::string& name : entryNames(folderFd, false))
        if (isBlockName(name)) blocks.push_back(std::move(name));
    return blocks;
}

// Removes the entry, a folder with what it holds; links are removed, never followed.
void removeTree(int parentFd, const std::string& name, int depth) {
    struct stat st {};
    // Without following, a link to a folder reports as a link and is unlinked below instead of
    // being walked.
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlinkat(parentFd, name.c_str(), 0);
        return;
    }
    // The depth bounds the recursion and the descriptors it holds open, one for each level. From
    // 64, the folders met at 64 down to 1 are emptied first; one met at 0 is not opened, and its
    // removal succeeds only if it is already empty. Its parents then stay too.
    if (depth > 0) {
        UniqueFd folder(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // The names are collected in full before the first removal, so deleting does not disturb a
        // directory stream being read.
        if (folder.valid())
            for (const std::string& inner : entryNames(folder.get(), true)) removeTree(folder.get(), inner, depth - 1);
    }
    ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
}

int pruneIn(int folderFd, std::chrono::system_clock::time_point now, std::chrono::duration<double> maximumAge) {
    int count = 0;
    for (const std::string& name : blockNames(folderFd)) {
        struct stat st {};
        bool expired = true;  // a date that cannot be read
        // This stat follows links: a link is judged by its target's date, and a dangling one fails
        // here and stays expired. The unlink below still removes the link itself, not the target.
        if (::fstatat(folderFd, name.c_str(), &st, 0) == 0) {
            const auto modified =
                std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
            // The comparison is strict: with a maximum of 60 seconds, a block exactly 60 seconds
            // old stays and one of 60.5 goes. A date in the future gives a negative age, which no
            // non-negative maximum expires.
            expired = std::chrono::duration<double>(now - modified) > maximumAge;
        }
        if (!expired) continue;
        ::unlinkat(folderFd, name.c_str(), 0);
        ++count;
    }
    return count;
}

// The folder opened without following its last level, which must be ours.
UniqueFd openFolder(bool create, const std::optional<std::string>& directoryOverride, std::string& path) {
    UniqueFd fd;
    if (!directoryOverride) {
        // The false argument skips the private-mode check of the last level; with create, the
        // fchmod further down sets that mode anyway.
        if (openCloudCacheFolder(kCloudBootstrapFolderName, create, false, fd, path) != 0) return {};
    } else {
        path = normalizePath(*directoryOverride);
        // Relative paths are refused, and so is the root, which has no last level to make or open
        // below a parent.
        if (path.empty() || path[0] != '/' || path == "/") return {};
        const std::string parent = parentDirectory(path);
        if (create) {
            std::error_code ignored;
            std::filesystem::create_directories(parent, ignored);
        }
        // Links in the parent's path are followed; the ban on links applies to the last level,
        // opened relative to this descriptor.
        const UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parentFd.valid()) return {};
        const std::string name = StorageURL::fileURL(path).lastPathComponent();
        // EEXIST is accepted whatever the entry is, because the open and the owner check that
        // follow decide whether it will do.
        if (create && ::mkdirat(parentFd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return {};
        fd.reset(::openat(parentFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        // The owner is read from the opened descriptor, not from the name, so the folder checked
        // is the one handed back.
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return {};
    }
    if (create) {
        // The mode given to mkdirat does not touch a folder that already existed, so it is set
        // here for both cases.
        if (::fchmod(fd.get(), 0700) != 0) return {};
        // With O_EXCL an existing tag makes the open fail, which leaves it unwritten and is no
        // error.
        const UniqueFd tag(
            ::openat(fd.get(), "CACHEDIR.TAG", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (tag.valid()) {
            const ssize_t ignored = ::write(tag.get(), kCacheDirectoryTag.data(), kCacheDirectoryTag.size());
            (void)ignored;
        }
    }
    return fd;
}

// "cache.lock" of the folder, locked exclusively; invalid when it cannot be
// opened or is not granted within `wait`.
UniqueFd lockFolder(int folderFd, std::chrono::milliseconds wait) {
    // An flock belongs to the open file, and each call opens its own, so two holders exclude each
    // other within one process as well as across processes.
    UniqueFd lock(::openat(folderFd, "cache.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.valid()) return {};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(1);
    // flock has no timeout, so it is polled: pauses of 1, 2, 4, 8, 16 and 32 ms, then 50 ms each.
    // The attempt comes before the deadline test, so a wait of zero still tries once.
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return {};
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return {};
        // The last pause is cut to the time left, so a final attempt falls about at the deadline.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, left));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return lock;
}

template <class Work>
int underLock(const std::optional<std::string>& directoryOverride, std::chrono::milliseconds wait, Work work) {
    // Opened without create, so maintenance does not bring a folder into being merely to find it
    // empty.
    const std::optional<CloudBootstrapCacheFolder> folder = CloudBootstrapCacheFolder::open(false, directoryOverride);
    if (!folder) return 0;
    const UniqueFd lock = folder->lock(wait);
    if (!lock.valid()) return 0;
    // The explicit unlock after the work releases the lock even if a forked child still holds a
    // copy of the descriptor.
    const int count = work(*folder);
    ::flock(lock.get(), LOCK_UN);
    return count;
}

}  // namespace

std::optional<std::string> cloudBootstrapCacheDirectory(bool create,
                                                        const std::optional<std::string>& directoryOverride) {
    std::optional<CloudBootstrapCacheFolder> folder = CloudBootstrapCacheFolder::open(create, directoryOverride);
    if (!folder) return std::nullopt;
    // The descriptor closes on return, so the path is no longer tied to the folder that was
    // checked.
    return folder->path();
}

std::vector<std::string> cloudBootstrapCacheItems(const std::string& folder) {
    std::vector<std::string> items;
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return items;
    for (const std::string& name : blockNames(fd.get())) items.push_back(folder + "/" + name);
    return items;
}

int pruneCloudBootstrapCache(const std::string& folder, std::chrono::system_clock::time_point now,
                             std::chrono::duration<double> maximumAge) {
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return fd.valid() ? pruneIn(fd.get(), now, maximumAge) : 0;
}

int pruneCloudBootstrapCacheLocked(std::chrono::system_clock::time_point now,
                                   const std::optional<std::string>& directoryOverride,
                                   std::chrono::duration<double> maximumAge, std::chrono::milliseconds lockWait) {
    // Capturing by reference works because underLock calls the lambda before it returns.
    return underLock(directoryOverride, lockWait,
                     [&](const CloudBootstrapCacheFolder& folder) { return folder.prune(now, maximumAge); });
}

int clearCloudBootstrapCache(const std::optional<std::string>& directoryOverride, std::chrono::milliseconds lockWait) {
    return underLock(directoryOverride, lockWait, [](const CloudBootstrapCacheFolder& held) {
        const int folder = held.fd();
        const std::vector<std::string> blocks = held.blockNames();
        for (const std::string& name : blocks) ::unlinkat(folder, name.c_str(), 0);
        // A second listing, taken after the blocks went. A folder named "temporary-1.block" is
        // counted as a block, survives the plain unlink above and is removed here. "cache.lock"
        // and the tag match neither test and stay.
        for (const std::string& name : entryNames(folder, true))
            if (name.starts_with(kTemporaryPrefix)) removeTree(folder, name, kTemporaryDepth);
        return int(blocks.size());
    });
}

std::optional<CloudBootstrapCacheFolder> CloudBootstrapCacheFolder::open(
    bool create, const std::optional<std::string>& directoryOverride) {
    std::string path;
    UniqueFd fd = openFolder(create, directoryOverride, path);
    if (!fd.valid()) return std::nullopt;
    return CloudBootstrapCacheFolder(std::move(fd), std::move(path));
}

UniqueFd CloudBootstrapCacheFolder::lock(std::chrono::milliseconds wait) const { return lockFolder(fd(), wait); }

// The qualified name is needed: inside the class, blockNames alone would find this method, not the
// free function.
std::vector<std::string> CloudBootstrapCacheFolder::blockNames() const { return tessarine::blockNames(fd()); }

int CloudBootstrapCacheFolder::prune(std::chrono::system_clock::time_point now,
                                     std::chrono::duration<double> maximumAge) const {
    return pruneIn(fd(), now, maximumAge);
}

}  // namespace tessarine
