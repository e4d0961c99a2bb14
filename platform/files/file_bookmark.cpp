#include "platform/files/file_bookmark.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/files/unique_fd.h"
#include "platform/files/volume_facts.h"

namespace tessarine {
namespace {

constexpr uint8_t kMagic[4] = {'T', 'V', 'B', '1'};
constexpr uint32_t kMaximumPathBytes = 4096;

void putU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    // A read past the end marks the reader failed and yields nothing.
    std::span<const uint8_t> take(size_t count) {
        if (failed_ || bytes_.size() - position_ < count) {
            failed_ = true;
            return {};
        }
        auto piece = bytes_.subspan(position_, count);
        position_ += count;
        return piece;
    }
    uint32_t u32() {
        uint32_t value = 0;
        auto piece = take(4);
        for (size_t i = 0; i < piece.size(); ++i) value |= uint32_t(piece[i]) << (8 * i);
        return value;
    }
    bool failed() const { return failed_; }
    bool atEnd() const { return position_ == bytes_.size(); }

private:
    std::span<const uint8_t> bytes_;
    size_t position_ = 0;
    bool failed_ = false;
};

struct DecodedBookmark {
    std::string path;
    int mountID = -1;
    std::optional<std::vector<uint8_t>> handle;  // struct file_handle, header included
};

std::optional<DecodedBookmark> decode(std::span<const uint8_t> bookmark) {
    Reader reader(bookmark);
    auto magic = reader.take(4);
    if (reader.failed() || std::memcmp(magic.data(), kMagic, 4) != 0) return std::nullopt;
    DecodedBookmark decoded;
    const uint32_t pathBytes = reader.u32();
    if (pathBytes == 0 || pathBytes > kMaximumPathBytes) return std::nullopt;
    auto path = reader.take(pathBytes);
    if (reader.failed()) return std::nullopt;
    decoded.path.assign(path.begin(), path.end());
    if (decoded.path.front() != '/' || decoded.path.find('\0') != std::string::npos) return std::nullopt;
    const uint32_t handleBytes = reader.u32();
    if (handleBytes > 0) {
        if (handleBytes > MAX_HANDLE_SZ) return std::nullopt;
        decoded.mountID = int32_t(reader.u32());
        const uint32_t handleType = reader.u32();
        auto bytes = reader.take(handleBytes);
        if (reader.failed()) return std::nullopt;
        std::vector<uint8_t> handle(sizeof(file_handle) + handleBytes);
        auto* header = reinterpret_cast<file_handle*>(handle.data());
        header->handle_bytes = handleBytes;
        header->handle_type = int(handleType);
        std::memcpy(header->f_handle, bytes.data(), handleBytes);
        decoded.handle = std::move(handle);
    }
    if (reader.failed() || !reader.atEnd()) return std::nullopt;
    return decoded;
}

// A file that moved, opened through its handle; none when the handle cannot
// be opened (no capability, file gone, mount gone). The path the kernel would
// give back for it is not used: a handle can yield a dentry with no path.
std::optional<int> openThroughHandle(const DecodedBookmark& bookmark) {
    auto mount = mountEntryForID(bookmark.mountID);
    if (!mount) return std::nullopt;
    UniqueFd mountFolder{::open(mount->mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (mountFolder.get() < 0) return std::nullopt;
    auto handle = *bookmark.handle;
    UniqueFd found{::open_by_handle_at(mountFolder.get(), reinterpret_cast<file_handle*>(handle.data()),
                                       O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat status {};
    // A file that was unlinked is gone, even while something keeps it open.
    if (found.get() < 0 || ::fstat(found.get(), &status) != 0 || status.st_nlink == 0) return std::nullopt;
    return found.release();
}

// Whether the open file is the one the handle names.
bool sameHandle(int fd, const DecodedBookmark& bookmark) {
    std::vector<uint8_t> storage(sizeof(file_handle) + MAX_HANDLE_SZ);
    auto* handle = reinterpret_cast<file_handle*>(storage.data());
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mountID = -1;
    if (::name_to_handle_at(fd, "", handle, &mountID, AT_EMPTY_PATH) != 0) return false;
    const auto* expected = reinterpret_cast<const file_handle*>(bookmark.handle->data());
    return mountID == bookmark.mountID && handle->handle_type == expected->handle_type &&
           handle->handle_bytes == expected->handle_bytes &&
           std::memcmp(handle->f_handle, expected->f_handle, handle->handle_bytes) == 0;
}

// The absolute path an open file is reachable at now; none for a file
// reached only through a handle without a path, or removed since.
std::optional<std::string> presentPath(int fd) {
    char buffer[kMaximumPathBytes + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (length <= 0 || size_t(length) >= sizeof buffer || buffer[0] != '/') return std::nullopt;
    std::string path(buffer, size_t(length));
    struct stat open {
    }, named{};
    if (::fstat(fd, &open) != 0 || ::stat(path.c_str(), &named) != 0 || open.st_dev != named.st_dev ||
        open.st_ino != named.st_ino)
        return std::nullopt;
    return path;
}

// The path in `folder` of the open file, found by its identity; none when no
// name there is that file. A handle opens a file whose name the kernel has
// forgotten (its directory entry evicted from the cache when memory ran short
// or caches were dropped) without a path: a file renamed within its folder is
// still found this way.
std::optional<std::string> nameInFolder(int fd, const std::string& folder) {
    struct stat open {};
    if (::fstat(fd, &open) != 0) return std::nullopt;
    UniqueFd listed{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (listed.get() < 0) return std::nullopt;
    DIR* directory = ::fdopendir(listed.get());
    if (!directory) return std::nullopt;
    listed.release();
    std::optional<std::string> found;
    while (const dirent* entry = ::readdir(directory)) {
        struct stat named {};
        if (::fstatat(::dirfd(directory), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            named.st_dev != open.st_dev || named.st_ino != open.st_ino)
            continue;
        found = (folder == "/" ? std::string() : folder) + "/" + entry->d_name;
        break;
    }
    ::closedir(directory);
    return found;
}

std::string folderOf(const std::string& absolutePath) {
    const size_t slash = absolutePath.rfind('/');
    return slash == 0 ? "/" : absolutePath.substr(0, slash);
}

}  // namespace

int makeFileBookmark(const std::string& absolutePath, std::vector<uint8_t>& bookmark) {
    if (absolutePath.empty() || absolutePath.front() != '/' || absolutePath.size() > kMaximumPathBytes ||
        absolutePath.find('\0') != std::string::npos)
        return EINVAL;
    bookmark.assign(std::begin(kMagic), std::end(kMagic));
    putU32(bookmark, uint32_t(absolutePath.size()));
    bookmark.insert(bookmark.end(), absolutePath.begin(), absolutePath.end());

    std::vector<uint8_t> storage(sizeof(file_handle) + MAX_HANDLE_SZ);
    auto* handle = reinterpret_cast<file_handle*>(storage.data());
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mountID = -1;
    if (::name_to_handle_at(AT_FDCWD, absolutePath.c_str(), handle, &mountID, 0) == 0) {
        putU32(bookmark, handle->handle_bytes);
        putU32(bookmark, uint32_t(mountID));
        putU32(bookmark, uint32_t(handle->handle_type));
        bookmark.insert(bookmark.end(), handle->f_handle, handle->f_handle + handle->handle_bytes);
    } else if (errno == EOPNOTSUPP || errno == EOVERFLOW) {
        putU32(bookmark, 0);  // the file system gives no handle: the path alone
    } else {
        const int error = errno;
        bookmark.clear();
        return error;
    }
    return 0;
}

int openFileBookmark(std::span<const uint8_t> bookmark, int& fd) {
    auto decoded = decode(bookmark);
    if (!decoded) return EINVAL;
    fd = ::open(decoded->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return 0;
    if (errno != ENOENT && errno != ENOTDIR) return errno;
    if (decoded->handle)
        if (auto moved = openThroughHandle(*decoded)) {
            fd = *moved;
            return 0;
        }
    return ENOENT;
}

int resolveFileBookmark(std::span<const uint8_t> bookmark, std::string& path, bool& isStale) {
    auto decoded = decode(bookmark);
    if (!decoded) return EINVAL;
    UniqueFd atPath{::open(decoded->path.c_str(), O_PATH | O_CLOEXEC)};
    if (atPath.get() >= 0 && (!decoded->handle || sameHandle(atPath.get(), *decoded))) {
        path = decoded->path;
        isStale = false;
        return 0;
    }
    if (decoded->handle)
        if (auto moved = openThroughHandle(*decoded)) {
            UniqueFd found{*moved};
            auto present = presentPath(found.get());
            if (!present) present = nameInFolder(found.get(), folderOf(decoded->path));
            if (present) {
                path = std::move(*present);
                isStale = true;
                return 0;
            }
        }
    if (atPath.get() < 0) return ENOENT;
    path = decoded->path;
    isStale = true;
    return 0;
}

}  // namespace tessarine
