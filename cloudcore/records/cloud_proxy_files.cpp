#include "cloudcore/records/cloud_proxy_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/errors/platform_error.h"
#include "cloudcore/cloud_proxy_header.h"
#include "cloudcore/records/cloud_cache_folders.h"
#include "engine/interface/policy/storage_url.h"
#include "platform/files/path_names.h"

namespace tessarine {
namespace {

bool hasProxyExtension(const std::string& path) { return StorageURL::fileURL(path).pathExtension() == "tvmproxy"; }

UniqueFd openProxyFolder(bool create, std::string& path) {
    UniqueFd fd;
    if (int error = openCloudCacheFolder(kCloudProxyFolderName, create, true, fd, path))
        throw PlatformError::posix(error);
    return fd;
}

// The mount ID of a regular file opened below `dirFd` (AT_FDCWD: a path).
// Non-blocking, so that a FIFO of that name never holds the caller.
std::optional<Uuid> readMountID(int dirFd, const char* name) {
    UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) return std::nullopt;
    uint8_t buffer[kCloudProxyBlockBytes];
    size_t have = 0;
    while (have < sizeof buffer) {
        const ssize_t got = ::read(fd.get(), buffer + have, sizeof buffer - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += size_t(got);
    }
    return readCloudProxyMountID(std::span<const uint8_t>(buffer, have));
}

}  // namespace

std::string cloudProxyDirectory() {
    std::string path;
    openProxyFolder(true, path);
    return path;
}

std::string createCloudProxyFile(const Uuid& mountID) {
    std::string folder;
    const UniqueFd folderFd = openProxyFolder(true, folder);
    std::string name = mountID.text();
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    name += ".tvmproxy";

    // An older file of this mount is replaced; what cannot be removed stops the creation.
    if (::unlinkat(folderFd.get(), name.c_str(), 0) != 0 && errno != ENOENT) throw PlatformError::posix(errno);
    UniqueFd fd(::openat(folderFd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) throw PlatformError::posix(errno);
    const std::vector<uint8_t> block = cloudProxyContents(mountID);
    int failure = 0;
    size_t written = 0;
    while (written < block.size()) {
        const ssize_t put = ::pwrite(fd.get(), block.data() + written, block.size() - written, off_t(written));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            failure = put < 0 ? errno : EIO;
            break;
        }
        written += size_t(put);
    }
    // The rest is a hole: only the first block is ever read.
    if (failure == 0 && ::ftruncate(fd.get(), kCloudProxyFileBytes) != 0) failure = errno;
    fd.reset();
    if (failure != 0) {
        ::unlinkat(folderFd.get(), name.c_str(), 0);
        throw PlatformError::posix(failure);
    }
    return folder + "/" + name;
}

std::optional<Uuid> readCloudProxyFileMountID(const std::string& path) { return readMountID(AT_FDCWD, path.c_str()); }

void removeCloudProxyFile(const std::optional<std::string>& path) {
    if (!path || !hasProxyExtension(*path)) return;
    // The path comes from stored volume records: only a file of the folder
    // itself goes, whatever spelling of it the path uses.
    std::string folder;
    UniqueFd folderFd;
    if (openCloudCacheFolder(kCloudProxyFolderName, false, true, folderFd, folder) != 0) return;
    const std::string name = StorageURL::fileURL(*path).lastPathComponent();
    struct stat parent {
    }, ours{};
    if (::stat(parentDirectory(*path).c_str(), &parent) != 0 || ::fstat(folderFd.get(), &ours) != 0) return;
    if (parent.st_dev != ours.st_dev || parent.st_ino != ours.st_ino) return;
    ::unlinkat(folderFd.get(), name.c_str(), 0);
}

std::vector<Uuid> removeStaleCloudProxyFiles(const std::set<std::string>& inUse) {
    std::vector<Uuid> removed;
    std::string folder;
    UniqueFd folderFd;
    if (openCloudCacheFolder(kCloudProxyFolderName, true, true, folderFd, folder) != 0) return removed;
    std::set<std::string> standardised;
    for (const std::string& path : inUse) standardised.insert(normalizePath(path));

    const int listing = ::dup(folderFd.get());
    DIR* directory = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!directory) {
        if (listing >= 0) ::close(listing);
        return removed;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.') continue;  // hidden, "." and ".."
        if (hasProxyExtension(name)) names.push_back(name);
    }
    ::closedir(directory);
    for (const std::string& name : names) {
        if (standardised.contains(folder + "/" + name)) continue;
        const std::optional<Uuid> mountID = readMountID(folderFd.get(), name.c_str());
        ::unlinkat(folderFd.get(), name.c_str(), 0);
        if (mountID) removed.push_back(*mountID);
    }
    return removed;
}

}  // namespace tessarine
