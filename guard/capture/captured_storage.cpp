/*
 * Pins a storage file with open descriptors: capture resolves the path, opens the file and then
 * each folder up to the root, and records device, inode and birth time for them. The order of the
 * descriptors matters, because isIntact, recaptured and standing pick them by position: index 0 is
 * the file, index 1 its folder. recaptured works out where the file is now and runs capture again
 * instead of altering the object. The path helpers further down work on strings alone, and
 * isTrashDestination builds on absolutePathComponents.
 */
#include "guard/capture/captured_storage.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "base/values/storage_names.h"
#include "guard/control/ordinary_users.h"
#include "platform/files/file_system_type_name.h"
#include "platform/files/storage_protection_means.h"

namespace tessarine {

namespace {

// The birth time stays (0, 0) here because struct stat does not carry it; addBirthTime fills it in
// afterwards.
StorageGuardNodeID nodeOf(const struct stat& status) {
    return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino), 0, 0};
}

// Birth time where the file system records one, else (0, 0).
void addBirthTime(int fd, StorageGuardNodeID& node) {
    struct statx extended {};
    // With AT_EMPTY_PATH the empty name means the descriptor itself. The call can succeed without
    // a birth time, so stx_mask has to be tested before the fields are read.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &extended) == 0 && (extended.stx_mask & STATX_BTIME)) {
        node.birthSeconds = extended.stx_btime.tv_sec;
        node.birthNanoseconds = extended.stx_btime.tv_nsec;
    }
}

// Birth time is left out of the comparison, since a plain stat result has none to compare with.
bool sameNode(const struct stat& status, const StorageGuardNodeID& node) {
    return static_cast<uint64_t>(status.st_dev) == node.device && static_cast<uint64_t>(status.st_ino) == node.inode;
}

// A regular file that is the root of a mount: a bind mount of the file onto
// itself (this service's protection, for one).
bool isFileMountRoot(int fd) {
    struct statx extended {};
    // The attributes mask says whether the kernel reports this attribute at all. Where it does
    // not, the answer is false and the file counts as not bound.
    return ::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &extended) == 0 &&
           (extended.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (extended.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

}  // namespace

StorageGuardCapturedStorage::~StorageGuardCapturedStorage() {
    // Runs for a half-built capture too, when a failed capture drops its only reference. Hence a
    // descriptor that is to be kept goes into the list as soon as it is open.
    for (int fd : descriptors) ::close(fd);
}

std::shared_ptr<const StorageGuardCapturedStorage> StorageGuardCapturedStorage::capture(const std::string& requested,
                                                                                        bool localReader,
                                                                                        StorageGuardCaptureError& error,
                                                                                        std::optional<uint32_t> user) {
    std::shared_ptr<StorageGuardCapturedStorage> result(new StorageGuardCapturedStorage);
    result->user = user;
    // A failed call that left errno telling of a shortage reports that
    // instead: the inventory must not take it for a vanished file.
    auto fail = [&](StorageGuardCaptureError reason) {
        // Only `unavailable` is turned into `resources`; `changed` and `excessiveAncestry` pass
        // through whatever errno holds. errno must therefore be either fresh from the failed call
        // or cleared before fail(unavailable).
        error = reason == StorageGuardCaptureError::unavailable && isResourceShortage(errno)
                    ? StorageGuardCaptureError::resources
                    : reason;
        return nullptr;
    };
    // The checks on the next line make no system call, so an old EMFILE left in errno would be
    // reported as a shortage.
    errno = 0;
    // An embedded NUL would cut the path short at c_str(), and a relative path would depend on the
    // working directory.
    if (requested.size() > 4096 || requested.find('\0') != std::string::npos || !requested.starts_with("/"))
        return fail(StorageGuardCaptureError::unavailable);
    char resolved[PATH_MAX];
    if (!::realpath(requested.c_str(), resolved)) return fail(StorageGuardCaptureError::unavailable);
    result->path = resolved;
    result->localReader = localReader;

    // O_PATH needs no read permission on the file and still serves fstat, statx and fstatvfs.
    // Together with O_NOFOLLOW it opens a symbolic link itself instead of failing, so a link put
    // there after realpath is only turned away by the S_ISREG test below.
    int fd = ::open(resolved, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(StorageGuardCaptureError::unavailable);
    result->descriptors.push_back(fd);
    if (const int failure = fileSystemTypeName(fd, result->fileSystemType); failure != 0) {
        // The helper returns its error number, so it is copied into errno, where fail looks for a
        // shortage.
        errno = failure;
        return fail(StorageGuardCaptureError::unavailable);
    }
    errno = 0;
    // Only files whose contents no other machine and no user process serves
    // can be kept unchanged.
    if (localReader) {
        StorageProtectionFacts facts;
        if (const int failure = storageProtectionFacts(fd, facts); failure != 0) {
            errno = failure;
            return fail(StorageGuardCaptureError::unavailable);
        }
        errno = 0;
        // No call has failed here, the file system merely offers no means; with errno cleared
        // above, this is reported as `unavailable` and not as `resources`.
        if (facts.means == StorageProtectionMeans::none) return fail(StorageGuardCaptureError::unavailable);
        // Set only for a local reader. Other captures keep the default of the field, which then
        // says nothing about the file system.
        result->means = facts.means;
    }
    const bool boundOntoItself = isFileMountRoot(fd);

    struct stat status {};
    if (::fstat(fd, &status) != 0) return fail(StorageGuardCaptureError::unavailable);
    if (!S_ISREG(status.st_mode)) {
        // Being a directory or device is no system error, and earlier calls may have left errno
        // set.
        errno = 0;
        return fail(StorageGuardCaptureError::unavailable);
    }
    result->node = nodeOf(status);
    addBirthTime(fd, result->node);

    const std::string path = result->path;
    const auto slash = path.rfind('/');
    // The resolved path has no trailing slash, so "/a/x" splits into "/a" and "x", and "/x" into
    // "/" and "x". The root itself never gets here, as it is not a regular file.
    const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    int current = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (current < 0) return fail(StorageGuardCaptureError::unavailable);
    result->descriptors.push_back(current);
    struct stat named {};
    // The file and its folder were opened by two separate path lookups. Looking the name up in the
    // held folder proves that they belong together; a rename between the two opens ends as
    // `changed`.
    if (::fstatat(current, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameNode(named, result->node))
        return fail(StorageGuardCaptureError::changed);
    // A file bound onto itself is read-only at its own mount: the file
    // system's state is that of the mount above, where the folder lies.
    struct statvfs volume {};
    if (::fstatvfs(boundOntoItself ? current : fd, &volume) != 0) return fail(StorageGuardCaptureError::unavailable);
    result->readOnlyFileSystem = (volume.f_flag & ST_RDONLY) != 0;

    std::set<std::pair<uint64_t, uint64_t>> visited;
    size_t budget = kMaximumAncestors;
    for (;;) {
        struct stat here {};
        if (::fstat(current, &here) != 0) return fail(StorageGuardCaptureError::unavailable);
        StorageGuardNodeID identity = nodeOf(here);
        // Meeting the same directory twice means the walk is going round, as can happen when
        // folders are moved meanwhile. The key is device and inode, without birth time.
        if (!visited.insert({identity.device, identity.inode}).second) return fail(StorageGuardCaptureError::changed);
        addBirthTime(current, identity);
        result->ancestors.push_back(identity);
        // Going up through ".." of the held descriptor, not by shortening the path string, follows
        // the real parent even if a folder is renamed during the walk.
        const int parent = ::openat(current, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (parent < 0) return fail(StorageGuardCaptureError::unavailable);
        struct stat above {};
        if (::fstat(parent, &above) != 0) {
            ::close(parent);
            return fail(StorageGuardCaptureError::unavailable);
        }
        // Only the root is its own parent. Its identity has been recorded and its descriptor kept
        // already, so the second one is closed.
        if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) {
            ::close(parent);
            break;
        }
        result->descriptors.push_back(parent);
        current = parent;
        // The root leaves the loop before this count, so 256 directories including the root are
        // accepted, and a walk that has recorded 256 without reaching the root fails.
        if (--budget == 0) return fail(StorageGuardCaptureError::excessiveAncestry);
    }
    return result;
}

bool StorageGuardCapturedStorage::isIntact() const {
    struct stat held {
    }, named{};
    // lstat does not follow a link in the last place, so a symbolic link now standing at the path
    // fails the comparison even if it leads to the captured file.
    return ::fstat(descriptors.front(), &held) == 0 && sameNode(held, node) && ::lstat(path.c_str(), &named) == 0 &&
           sameNode(named, node);
}

std::shared_ptr<const StorageGuardCapturedStorage> StorageGuardCapturedStorage::recaptured(
    StorageGuardCaptureError& error) const {
    struct stat held {};
    if (::fstat(descriptors.front(), &held) != 0 || !sameNode(held, node)) {
        error = StorageGuardCaptureError::changed;
        return nullptr;
    }
    const std::string name = path.substr(path.rfind('/') + 1);
    std::optional<std::string> moved;
    struct stat named {};
    // First choice: the name still exists in the held folder, though the folder itself may have
    // moved. If "/a" became "/b", the file "/a/x" is looked for at "/b/x".
    if (::fstatat(descriptors[1], name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameNode(named, node)) {
        if (auto parent = descriptorPath(descriptors[1])) moved = (*parent == "/" ? "" : *parent) + "/" + name;
    } else if (held.st_nlink == 1) {
        moved = descriptorPath(descriptors.front());
    }
    if (!moved) {
        error = StorageGuardCaptureError::changed;
        return nullptr;
    }
    auto fresh = capture(*moved, localReader, error, user);
    // The path was worked out before capture opened it, so another file may have taken the name in
    // between; the recorded nodes have to agree.
    if (fresh && !(fresh->node == node)) {
        error = StorageGuardCaptureError::changed;
        return nullptr;
    }
    return fresh;
}

std::optional<StorageGuardCapturedStorage::Standing> StorageGuardCapturedStorage::standing() const {
    struct stat held {};
    if (::fstat(descriptors.front(), &held) != 0 || !sameNode(held, node)) return std::nullopt;
    // Read from the held descriptor, so it also answers after a rename, and gives 0 links once the
    // last name is deleted.
    return Standing{static_cast<uint32_t>(held.st_uid), static_cast<uint64_t>(held.st_nlink)};
}

bool isResourceShortage(int error) noexcept { return error == EMFILE || error == ENFILE || error == ENOMEM; }

std::string describeUnprotectable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return std::string(std::strerror(errno)) + " (errno " + std::to_string(errno) + ")";
    StorageProtectionFacts facts;
    // Opens and examines the file anew, so the text describes its state at this moment and not at
    // the time of the failed capture.
    const int failure = storageProtectionFacts(fd, facts);
    ::close(fd);
    if (failure != 0) return std::string(std::strerror(failure)) + " (errno " + std::to_string(failure) + ")";
    if (facts.means == StorageProtectionMeans::none)
        return "neither the immutable flag nor a read-only bind mount can keep a file unchanged on " +
               (facts.network
                    ? "this network file system (" + facts.fileSystem + "): other machines change it"
                    : "this file system (" + facts.fileSystem + "): an overlay, or a FUSE file system a user serves");
    // Reached when the file can be opened and some means of protection exists, which leaves the
    // other steps of capture as the cause.
    return "the " + facts.fileSystem + " file or a folder above it cannot be examined";
}

std::optional<std::string> descriptorPath(int fd) {
    char target[PATH_MAX + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminating NUL, so the string is built from the returned length.
    const ssize_t length = ::readlink(link.c_str(), target, PATH_MAX);
    if (length <= 0) return std::nullopt;
    std::string path(target, static_cast<size_t>(length));
    // Descriptors without a path, such as pipes, give a text that does not begin with "/". The
    // kernel marks a removed name by adding " (deleted)".
    if (!path.starts_with("/") || path.ends_with(" (deleted)")) return std::nullopt;
    return path;
}

// Accepts "." and ".."; callers that need a real entry use isPlainEntryName.
bool isValidEntryName(std::string_view name) noexcept {
    return !name.empty() && name.size() <= 4096 && name.find('\0') == std::string_view::npos &&
           name.find('/') == std::string_view::npos;
}

bool isStorageFileName(std::string_view name) noexcept { return isValidEntryName(name) && hasStorageExtension(name); }

// Strict splitting without any clean-up: "/a/b" gives {"a", "b"}, while "/", "/a/" and "/a//b"
// give nothing because of an empty piece.
std::optional<std::vector<std::string>> absolutePathComponents(std::string_view path) {
    if (path.empty() || path.size() > 4096 || path.front() != '/' || path.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::vector<std::string> pieces;
    size_t start = 1;
    for (;;) {
        const size_t end = path.find('/', start);
        const std::string_view piece = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
        pieces.emplace_back(piece);
        if (end == std::string_view::npos) break;
        // After a trailing slash this equals the path's length, where substr yields an empty
        // piece, which is refused above.
        start = end + 1;
    }
    return pieces;
}

bool isPlainEntryName(std::string_view name) noexcept { return isValidEntryName(name) && name != "." && name != ".."; }

namespace {

// Stops at one character, so "/" and "//" both become "/" and an empty path stays empty.
std::string_view withoutTrailingSlash(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

}  // namespace

std::string lastPathComponent(std::string_view path) {
    path = withoutTrailingSlash(path);
    if (path == "/") return "/";
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "/a/b/" gives "/a", "/a" and "/" give "/", and a bare name gives an empty string. Doubled
// slashes before the last part go too: "/a//b" gives "/a".
std::string deletingLastPathComponent(std::string_view path) {
    path = withoutTrailingSlash(path);
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return "";
    if (slash == 0) return "/";
    return std::string(withoutTrailingSlash(path.substr(0, slash)));
}

std::string appendingPathComponent(std::string_view path, std::string_view name) {
    std::string joined(withoutTrailingSlash(path));
    // An empty path stays relative: joining it with "x" gives "x", not "/x".
    if (joined.empty()) return std::string(name);
    if (joined.back() != '/') joined += '/';
    return joined += name;
}

bool isTrashDestination(const std::optional<std::string>& source,
                        const std::optional<std::string>& destinationDirectory, uint32_t uid) {
    if (!isOrdinaryUser(uid) || !source || !destinationDirectory) return false;
    const auto from = absolutePathComponents(*source);
    const auto to = absolutePathComponents(*destinationDirectory);
    if (!from || !to) return false;
    // The last piece is the file's own name and is left out, so a file merely called ".Trash-x"
    // does not count as lying in a Trash.
    for (size_t i = 0; i + 1 < from->size(); ++i) {
        const std::string& piece = (*from)[i];
        if (piece == ".Trash" || piece.starts_with(".Trash-")) return false;
        if (piece == ".local" && i + 3 < from->size() && (*from)[i + 1] == "share" && (*from)[i + 2] == "Trash")
            return false;
    }
    const size_t n = to->size();
    if (n < 2 || (*to)[n - 1] != "files") return false;
    const std::string id = std::to_string(uid);
    // The form in the home folder carries no user id, so here uid counts only through the
    // isOrdinaryUser test above; the other two forms must contain the id itself.
    if (n >= 4 && (*to)[n - 2] == "Trash" && (*to)[n - 3] == "share" && (*to)[n - 4] == ".local") return true;
    if (n >= 3 && (*to)[n - 2] == id && (*to)[n - 3] == ".Trash") return true;
    // The test for n < 2 above keeps this index in range. For uid 1000, "/mnt/.Trash-1000/files"
    // matches.
    return (*to)[n - 2] == ".Trash-" + id;
}

}  // namespace tessarine
