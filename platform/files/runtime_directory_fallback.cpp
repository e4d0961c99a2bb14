#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files/file_replacement.h"
#include "platform/files/path_names.h"
#include "platform/files/private_directory.h"
#include "platform/files/unique_fd.h"
#include "platform/files/user_folders.h"

// Without XDG_RUNTIME_DIR, a fixed name in a folder every user can write
// (/dev/shm) could be taken by another user first and block this user's
// mounts; the runtime directory there gets a random name instead, kept in a
// record only this user can change.

namespace tessarine {
namespace {

constexpr const char* kRecordName = "runtime-directory";
constexpr const char* kRecordTemporary = "runtime-directory.new";
constexpr size_t kRandomBytes = 16;

// A folder of this user's alone: a directory (links followed), owned by the
// effective user, open to nobody else.
bool isOwnPrivateFolder(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & 077) == 0;
}

// The state folder, made with mode 0700 where missing. Its parent must be the
// user's (a HOME that belongs to someone else is refused) and the folder
// itself the user's, no link, and writable by nobody else.
int openStateFolder(const std::string& path, UniqueFd& folder) {
    if (path.size() < 2 || path[0] != '/') return ENOENT;
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0700);
    ::mkdir(path.c_str(), 0700);
    const size_t last = path.rfind('/');
    UniqueFd parent(::open(last == 0 ? "/" : path.substr(0, last).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return errno;
    struct stat status {};
    if (::fstat(parent.get(), &status) != 0) return errno;
    if (status.st_uid != ::geteuid()) return EPERM;
    folder.reset(::openat(parent.get(), path.c_str() + last + 1, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return (errno == ELOOP || errno == ENOTDIR) ? EPERM : errno;
    if (::fstat(folder.get(), &status) != 0) return errno;
    if (status.st_uid != ::geteuid() || (status.st_mode & 022) != 0) return EPERM;
    return 0;
}

// The recorded path, or empty when there is no record this user wrote.
std::string readRecord(int stateFd) {
    UniqueFd record(::openat(stateFd, kRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (record.get() < 0 || ::fstat(record.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::geteuid() || (status.st_mode & 022) != 0)
        return {};
    char buffer[1024];
    ssize_t length;
    do {
        length = ::read(record.get(), buffer, sizeof buffer);
    } while (length < 0 && errno == EINTR);
    if (length <= 0 || size_t(length) == sizeof buffer) return {};
    std::string text(buffer, size_t(length));
    if (text.back() == '\n') text.pop_back();
    return text;
}

int writeRecord(int stateFd, const std::string& path) {
    return replaceFileAt(stateFd, kRecordName, path + "\n", {.temporary = kRecordTemporary});
}

// "tessarine-<euid>-" and 32 lower-case hex digits: the only names taken from a record.
bool isOwnRandomName(const std::string& name, const std::string& prefix) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 2 * kRandomBytes) return false;
    for (size_t i = prefix.size(); i < name.size(); ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
    return true;
}

int randomName(const std::string& prefix, std::string& name) {
    unsigned char bytes[kRandomBytes];
    // Straight from the kernel: the files layer links no random source.
    ssize_t got;
    do {
        got = ::getrandom(bytes, sizeof bytes, 0);
    } while (got < 0 && errno == EINTR);
    if (got != ssize_t(sizeof bytes)) return got < 0 ? errno : EIO;
    static constexpr char kDigits[] = "0123456789abcdef";
    name = prefix;
    for (unsigned char byte : bytes) {
        name += kDigits[byte >> 4];
        name += kDigits[byte & 15];
    }
    return 0;
}

int recordedSharedDirectory(const RuntimeDirectoryPlaces& places, bool create, std::string& path) {
    UniqueFd state;
    if (int error = openStateFolder(places.stateDirectory, state)) return error;
    int locked;
    do {
        locked = ::flock(state.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return errno;  // closing the folder releases the lock

    const std::string root = withoutTrailingSlashes(places.sharedMemory);
    UniqueFd shared(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (shared.get() < 0) return errno;
    const std::string base = root == "/" ? std::string() : root;
    const std::string prefix = "tessarine-" + std::to_string(::geteuid()) + "-";

    const std::string recorded = readRecord(state.get());
    if (recorded.starts_with(base + "/") && isOwnRandomName(recorded.substr(base.size() + 1), prefix)) {
        int folder = -1;
        if (openPrivateDirectoryAt(shared.get(), recorded.c_str() + base.size() + 1, false, folder) == 0) {
            ::close(folder);
            path = recorded;
            return 0;
        }
    }
    if (!create) return ENOENT;

    std::string name;
    for (int attempt = 0;; ++attempt) {
        if (int error = randomName(prefix, name)) return error;
        if (::mkdirat(shared.get(), name.c_str(), 0700) == 0) break;
        if (errno != EEXIST || attempt == 8) return errno;
    }
    int folder = -1;
    int error = openPrivateDirectoryAt(shared.get(), name.c_str(), false, folder);
    const UniqueFd opened(folder);
    if (error == 0) error = writeRecord(state.get(), base + "/" + name);
    if (error != 0) {
        ::unlinkat(shared.get(), name.c_str(), AT_REMOVEDIR);
        return error;
    }
    path = base + "/" + name;
    return 0;
}

}  // namespace

RuntimeDirectoryPlaces defaultRuntimeDirectoryPlaces() {
    return {"/run/user/" + std::to_string(::geteuid()), "/dev/shm", userStateDirectory()};
}

int fallbackRuntimeDirectory(const RuntimeDirectoryPlaces& places, bool create, std::string& path) {
    if (!places.userRuntime.empty() && isOwnPrivateFolder(places.userRuntime)) {
        path = withoutTrailingSlashes(places.userRuntime) + "/tessarine";
        return 0;
    }
    return recordedSharedDirectory(places, create, path);
}

}  // namespace tessarine
