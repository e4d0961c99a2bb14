/*
 * Turns what the user picked into selections: it gathers candidate paths, drops those already
 * listed and makes a selection from each one left. Listed paths are compared in normalised form,
 * while the selection is made from the candidate path itself. An exception leaves the caller with
 * no partial batch.
 */
#include "app/ui/dialogs/key_file_batch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "app/runtime/mount_texts.h"
#include "base/errors/platform_error.h"

namespace tessarine {
namespace {

// Closes the listing on every way out, including the throws inside the loop.
struct FolderCloser {
    void operator()(DIR* folder) const noexcept { ::closedir(folder); }
};

// The regular files directly inside `folder`, in listing order.
std::vector<std::string> regularFilesIn(const std::string& folder) {
    std::unique_ptr<DIR, FolderCloser> listing(::opendir(folder.c_str()));
    if (!listing) throw PlatformError::posix(errno);
    std::vector<std::string> files;
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared before the
        // call tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry) {
            if (errno != 0) throw PlatformError::posix(errno);
            break;
        }
        const std::string name = entry->d_name;
        if (name.empty() || name.front() == '.') continue;
        const std::string path = folder + (folder.ends_with('/') ? "" : "/") + name;
        struct stat facts {};
        // Looks at the entry itself without following links, so a link to a regular file fails the
        // S_ISREG test below.
        if (::fstatat(::dirfd(listing.get()), entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) != 0) {
            throw PlatformError::posix(errno);
        }
        if (S_ISREG(facts.st_mode)) files.push_back(path);
    }
    return files;
}

}  // namespace

std::string listedKeyFilePath(const std::string& path) {
    if (path.starts_with('/')) return normalizePath(path);
    std::error_code ignored;
    // A relative path is completed from the current directory: "a.key" in "/home" becomes
    // "/home/a.key".
    return normalizePath((std::filesystem::current_path(ignored) / path).string());
}

std::vector<StorageKeyFileSelection> makeKeyFileSelections(const KeyFileBatch& batch,
                                                           const std::set<std::string>& listed) {
    std::vector<std::string> candidates;
    if (batch.mode == KeyFileBatch::Mode::folder) {
        if (batch.chosen.empty()) return {};
        candidates = regularFilesIn(batch.chosen.front());
    } else {
        candidates = batch.chosen;
    }
    std::vector<StorageKeyFileSelection> selections;
    for (const std::string& candidate : candidates) {
        if (listed.contains(listedKeyFilePath(candidate))) continue;
        selections.push_back(StorageKeyFileSelection::make(candidate));
    }
    return selections;
}

}  // namespace tessarine
